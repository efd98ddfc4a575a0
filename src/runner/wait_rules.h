// The rules of a rollout's wait for one machine, as plain values: what
// counts as back, how long a machine that stays up must have stayed so to
// count as one that does not restart by itself, the batch's deadline and
// the interrupt. RunBatch (batch_run.h) feeds each machine's status stream
// into its MachineWait and ends the wait at the verdict; no time passes
// here but the one given.
//
// Thread-safety: value types and pure functions.
#ifndef NIMB_RUNNER_WAIT_RULES_H_
#define NIMB_RUNNER_WAIT_RULES_H_

#include <optional>

#include "absl/time/time.h"
#include "machine/v1alpha1/machine.pb.h"
#include "src/base/error.h"

namespace nimb::runner {

// How a machine not back within --wait-timeout fails, before the duration:
// DeadlineExceeded "not back in RUNNING and ready within 10m0s".
inline constexpr char kNotBackWithin[] = "not back in RUNNING and ready within ";

// How long a machine that answered "reboot required" must stay RUNNING and
// ready to count as one that does not restart by itself.
inline constexpr absl::Duration kSettle = absl::Seconds(5);

// Whether a machine restarts after its answer: not at all, surely (it
// accepted a reboot), perhaps by itself (it needs a reboot), or only when
// asked (it staged a configuration for its next reboot).
enum class Restart { kNo, kYes, kMaybe, kWhenAsked };

// What a wait on a machine's status stream waits for.
struct WatchGoal {
  // Only a machine seen going away first (its stream failing or ending, or
  // a stage other than RUNNING) can be back.
  bool away_first = true;
  // Ends at the machine going away instead of at its coming back.
  bool until_away = false;
  // Ends when the machine, not seen going away, has stayed RUNNING and
  // ready this long; zero for never.
  absl::Duration settle = absl::ZeroDuration();
};

// The wait after a machine's answer: for a machine that may restart by
// itself, whether it does (with --wait, its coming back if it does);
// otherwise its coming back (`restart` kYes: after going away; kWhenAsked
// unasked: RUNNING and ready, as it stays).
WatchGoal GoalAfterAnswer(Restart restart, bool wait);

// The wait after a machine accepted the reboot it was asked for.
inline constexpr WatchGoal kGoalAfterReboot = {};

// How a wait ended well.
enum class Sighting { kBack, kAway, kStayedUp };

// The limits every wait of one batch shares.
struct BatchLimits {
  absl::Time deadline;          // the batch's start + --wait-timeout
  absl::Duration wait_timeout;  // as the failure names it
};

// The failure of a wait ended by an interrupt.
Error WaitInterrupted();

// One machine's wait: what its status stream has shown so far.
class MachineWait {
 public:
  explicit MachineWait(const WatchGoal& goal) : goal_(goal) {}

  // What the stream showed at `now`; `status` is null for an attempt that
  // failed or that the machine ended.
  void See(const machine::v1alpha1::MachineStatus* status, absl::Time now);

  // How the wait ends at `now`: what was seen, else the interrupt, else
  // the batch's deadline, else the machine having stayed up; nullopt while
  // none holds, `wake` then lowered to when the machine would have stayed
  // up long enough.
  std::optional<Expected<Sighting>> Verdict(const BatchLimits& limits, bool interrupted,
                                            absl::Time now, absl::Time* wake) const;

 private:
  WatchGoal goal_;
  bool away_ = false;
  std::optional<Sighting> seen_;
  std::optional<absl::Time> up_since_;
};

}  // namespace nimb::runner

#endif  // NIMB_RUNNER_WAIT_RULES_H_
