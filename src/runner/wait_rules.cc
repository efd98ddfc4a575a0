/*
 * Decides what to wait for after a machine's answer and when that wait is over. See folds each
 * sighting into a small record: whether the machine went away, since when it has been ready, and
 * any final sighting. Verdict only reads that record, so it can be asked repeatedly, and a
 * sighting already made wins over an interrupt or a passed deadline.
 */
#include "src/runner/wait_rules.h"

#include <grpcpp/support/status.h>

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "src/base/rpc_status.h"
#include "src/base/text.h"

namespace nimb::runner {

namespace mv = machine::v1alpha1;

WatchGoal GoalAfterAnswer(Restart restart, bool wait) {
  // Whether the machine restarts by itself is its own business: either it
  // goes away, or it stays up.
  if (restart == Restart::kMaybe) return {.until_away = !wait, .settle = kSettle};
  return {.away_first = restart == Restart::kYes};
}

Error WaitInterrupted() {
  return RpcError(grpc::StatusCode::CANCELLED, "interrupted while waiting for it to come back");
}

void MachineWait::See(const mv::MachineStatus* status, absl::Time now) {
  if (status == nullptr || status->stage() != mv::MACHINE_STAGE_RUNNING) {
    away_ = true;
    up_since_.reset();
    if (goal_.until_away) seen_ = Sighting::kAway;
  } else if (!status->ready()) {
    up_since_.reset();
  } else if (away_ || !goal_.away_first) {
    // A machine that must go away first is not back merely by being ready; that only starts the
    // settle clock below, which any unready status resets.
    seen_ = Sighting::kBack;
  } else if (!up_since_) {
    up_since_ = now;
  }
}

std::optional<Expected<Sighting>> MachineWait::Verdict(const BatchLimits& limits, bool interrupted,
                                                       absl::Time now, absl::Time* wake) const {
  if (seen_) return *seen_;
  if (interrupted) return Unexpected(WaitInterrupted());
  if (now >= limits.deadline) {
    return Unexpected(RpcError(grpc::StatusCode::DEADLINE_EXCEEDED,
                               absl::StrCat(kNotBackWithin, DurationText(limits.wait_timeout))));
  }
  if (goal_.settle > absl::ZeroDuration() && up_since_) {
    const absl::Time settled = *up_since_ + goal_.settle;
    if (now >= settled) return Sighting::kStayedUp;
    *wake = std::min(*wake, settled);
  }
  return std::nullopt;
}

}  // namespace nimb::runner
