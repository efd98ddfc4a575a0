/*
 * Decides whether a call is made to fail, logs how it ended, and provides two ways to delay an
 * answer. SetDelay arms an alarm and returns at once, while SleepUnlessCancelled blocks the thread
 * it runs on.
 */
#include "src/nimbdsim/call_policy.h"

#include <grpc/support/time.h>

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "src/base/rpc_status.h"

namespace nimb::nimbdsim {

std::optional<grpc::Status> CallPolicy::InjectedFailure(std::string_view method) const {
  // Checked first, so while the machine is down a method with its own injected code still answers
  // Unavailable.
  if (down_ && down_())
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the machine is rebooting");
  auto it = failures_.find(method);
  if (it == failures_.end()) return std::nullopt;
  return grpc::Status(
      static_cast<grpc::StatusCode>(it->second),
      absl::StrCat("injected failure of ", absl::string_view(method.data(), method.size())));
}

void CallPolicy::LogOutcome(std::string_view method, std::string_view peer,
                            const grpc::Status& status) const {
  std::string line = absl::StrFormat("%s from %s: %s", method, peer, CodeName(status.error_code()));
  if (!status.ok()) absl::StrAppend(&line, ": ", status.error_message());
  log_.Info(line);
}

void SetDelay(grpc::Alarm& alarm, absl::Duration delay, std::function<void(bool fired)> done) {
  // The monotonic clock keeps the delay right when the wall clock is changed.
  const gpr_timespec deadline =
      gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                   gpr_time_from_micros(absl::ToInt64Microseconds(delay), GPR_TIMESPAN));
  alarm.Set(deadline, std::move(done));
}

bool SleepUnlessCancelled(grpc::ServerContext& context, absl::Duration duration) {
  // Checked in short steps so that a cancelled call frees its thread soon.
  constexpr absl::Duration kStep = absl::Milliseconds(20);
  const absl::Time until = absl::Now() + duration;
  // Cancellation is tested before the time left, so a call cancelled during the last step still
  // yields false.
  while (!context.IsCancelled()) {
    const absl::Duration left = until - absl::Now();
    if (left <= absl::ZeroDuration()) return true;
    // The last step is cut to the time left: 50 ms is slept as about 20, 20 and 10.
    absl::SleepFor(std::min(left, kStep));
  }
  return false;
}

}  // namespace nimb::nimbdsim
