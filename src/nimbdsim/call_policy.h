// CallPolicy is what every call goes through before its real work, for
// tests and benchmarks: a fixed delay before the answer, and methods forced
// to fail with a given status code, and every method answering Unavailable
// while the machine is down (rebooting). It also logs each call's outcome.
//
// Thread-safety: immutable after construction except for the logger, which
// guards itself.
#ifndef NIMB_NIMBDSIM_CALL_POLICY_H_
#define NIMB_NIMBDSIM_CALL_POLICY_H_

#include <grpcpp/alarm.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "src/nimbdsim/logger.h"

namespace nimb::nimbdsim {

class CallPolicy {
 public:
  // `down`, when given, tells whether the machine is down at the moment.
  CallPolicy(absl::Duration latency, std::map<std::string, int> failures, Logger& log,
             std::function<bool()> down = nullptr)
      : latency_(latency),
        failures_(failures.begin(), failures.end()),
        log_(log),
        down_(std::move(down)) {}

  absl::Duration latency() const { return latency_; }
  // The status that `method` must answer with instead of doing its work:
  // Unavailable while the machine is down, else its injected failure.
  std::optional<grpc::Status> InjectedFailure(std::string_view method) const;
  // Logs "<method> from <caller>: <code name>" (and the message of a
  // failure); the caller as Caller (caller.h) names them.
  void LogOutcome(std::string_view method, std::string_view peer, const grpc::Status& status) const;
  Logger& log() const { return log_; }

 private:
  const absl::Duration latency_;
  const std::map<std::string, int, std::less<>> failures_;
  Logger& log_;
  const std::function<bool()> down_;
};

// Waits `duration` in a synchronous handler; false if the call was
// cancelled meanwhile.
bool SleepUnlessCancelled(grpc::ServerContext& context, absl::Duration duration);

// Sets `alarm` to call `done(true)` once `delay` has passed, or
// `done(false)` when it is cancelled first: a delayed callback call holds
// no thread while it waits.
void SetDelay(grpc::Alarm& alarm, absl::Duration delay, std::function<void(bool fired)> done);

}  // namespace nimb::nimbdsim

#endif  // NIMB_NIMBDSIM_CALL_POLICY_H_
