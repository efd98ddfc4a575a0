// The rules of a rollout's wait without a server or a clock: what a
// machine's status stream shows, fed in at chosen times, and the verdict
// at a chosen moment.
#include "src/runner/wait_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/base/rpc_status.h"

namespace nimb::runner {
namespace {

namespace mv = machine::v1alpha1;

// What a status stream shows, as the cases write it.
enum class Shows { kGone, kRebooting, kNotReady, kUp };

// Ready is true for kUp alone, so kRebooting differs from kNotReady by the stage and not by
// readiness. kGone has no status at all, and the test passes it on as a null pointer.
std::optional<mv::MachineStatus> StatusOf(Shows shows) {
  if (shows == Shows::kGone) return std::nullopt;
  mv::MachineStatus status;
  status.set_stage(shows == Shows::kRebooting ? mv::MACHINE_STAGE_REBOOTING
                                              : mv::MACHINE_STAGE_RUNNING);
  status.set_ready(shows == Shows::kUp);
  return status;
}

// The verdict as the cases write it: "back", "away", "stayed up", "-" for
// none yet, or the failure's code and message.
std::string Text(const std::optional<Expected<Sighting>>& verdict) {
  // The optional is empty while the wait goes on; inside it, the Expected holds a sighting or an
  // error. The checks go from the outside in, because an empty optional must not be dereferenced.
  if (!verdict) return "-";
  if (!*verdict) {
    // An error that carries no RpcStatus shows its bare message, so a case that expects
    // "DeadlineExceeded: ..." checks the code as well as the words.
    const RpcStatus* status = verdict->error().As<RpcStatus>();
    return status == nullptr ? verdict->error().message()
                             : CodeName(status->code) + ": " + status->message;
  }
  switch (**verdict) {
    case Sighting::kBack:
      return "back";
    case Sighting::kAway:
      return "away";
    case Sighting::kStayedUp:
      return "stayed up";
  }
  return "?";
}

TEST(MachineWaitTest, WhatCountsAsBackAndWhenAWaitEnds) {
  const absl::Time start = absl::FromUnixSeconds(1000000);
  // Deadline and timeout agree, so a case at second 60 stands exactly on the deadline, and the
  // message it expects reads 1m0s.
  const BatchLimits limits{.deadline = start + absl::Seconds(60),
                           .wait_timeout = absl::Seconds(60)};
  // The second argument is whether the command waits; maybe_no_wait is the one goal here built
  // with false.
  const WatchGoal rebooted = GoalAfterAnswer(Restart::kYes, true);
  const WatchGoal unchanged = GoalAfterAnswer(Restart::kNo, true);
  const WatchGoal maybe = GoalAfterAnswer(Restart::kMaybe, true);
  const WatchGoal maybe_no_wait = GoalAfterAnswer(Restart::kMaybe, false);
  const absl::Time never = absl::InfiniteFuture();
  struct Sight {
    int second;
    Shows shows;
  };
  const struct {
    std::string name;
    WatchGoal goal;
    std::vector<Sight> sights;
    int now;  // seconds after the start
    bool interrupted;
    std::string verdict;
    // Finite just in the two cases still settling, where it is the time the machine was last seen
    // to come up plus kSettle. Up at second 1 gives no verdict at 3 but "stayed up" at 6, so the
    // table holds for a kSettle above 2 and up to 5 seconds. Not ready at 4 and up at 5 moves the
    // wake from 1 + kSettle to 5 + kSettle.
    absl::Time wake;
  } cases[] = {
      {"a rebooted machine still up has not been away",
       rebooted,
       {{1, Shows::kUp}},
       2,
       false,
       "-",
       never},
      {"a rebooted machine gone and up again is back",
       rebooted,
       {{1, Shows::kUp}, {2, Shows::kGone}, {5, Shows::kUp}},
       6,
       false,
       "back",
       never},
      {"a stage other than RUNNING is away",
       rebooted,
       {{1, Shows::kRebooting}, {3, Shows::kUp}},
       3,
       false,
       "back",
       never},
      {"back only once ready",
       rebooted,
       {{1, Shows::kGone}, {3, Shows::kNotReady}},
       4,
       false,
       "-",
       never},
      {"the reboot asked for waits as a rebooted machine does",
       kGoalAfterReboot,
       {{1, Shows::kUp}},
       2,
       false,
       "-",
       never},
      {"a machine that does not restart is back when up",
       unchanged,
       {{1, Shows::kUp}},
       1,
       false,
       "back",
       never},
      {"a machine that may restart and stays up settles",
       maybe,
       {{1, Shows::kUp}},
       3,
       false,
       "-",
       start + absl::Seconds(1) + kSettle},
      {"... and has stayed up once settled",
       maybe,
       {{1, Shows::kUp}},
       6,
       false,
       "stayed up",
       never},
      {"not ready starts the settling again",
       maybe,
       {{1, Shows::kUp}, {4, Shows::kNotReady}, {5, Shows::kUp}},
       7,
       false,
       "-",
       start + absl::Seconds(5) + kSettle},
      {"a machine that may restart and does is back",
       maybe,
       {{1, Shows::kUp}, {2, Shows::kGone}, {4, Shows::kUp}},
       4,
       false,
       "back",
       never},
      {"without --wait, its going away is enough",
       maybe_no_wait,
       {{1, Shows::kGone}},
       1,
       false,
       "away",
       never},
      {"a machine seen back stays back at the deadline",
       unchanged,
       {{1, Shows::kUp}},
       60,
       true,
       "back",
       never},
      {"the interrupt ends a wait",
       rebooted,
       {{1, Shows::kGone}},
       2,
       true,
       "Canceled: interrupted while waiting for it to come back",
       never},
      {"the interrupt comes before the deadline",
       rebooted,
       {},
       61,
       true,
       "Canceled: interrupted while waiting for it to come back",
       never},
      {"the deadline ends a wait",
       rebooted,
       {{1, Shows::kGone}},
       60,
       false,
       "DeadlineExceeded: not back in RUNNING and ready within 1m0s",
       never},
      {"the deadline comes before settling",
       maybe,
       {{1, Shows::kUp}},
       60,
       false,
       "DeadlineExceeded: not back in RUNNING and ready within 1m0s",
       never},
  };
  for (const auto& c : cases) {
    // The verdict depends on the sightings so far, so a new wait per case keeps those of an
    // earlier case out of the next.
    MachineWait wait(c.goal);
    for (const Sight& sight : c.sights) {
      std::optional<mv::MachineStatus> status = StatusOf(sight.shows);
      // The pointer refers to this iteration's local and is null for a machine that is gone.
      wait.See(status ? &*status : nullptr, start + absl::Seconds(sight.second));
    }
    // Set beforehand so that a verdict which leaves wake alone compares equal to never.
    absl::Time wake = never;
    EXPECT_EQ(Text(wait.Verdict(limits, c.interrupted, start + absl::Seconds(c.now), &wake)),
              c.verdict)
        << c.name;
    EXPECT_EQ(wake, c.wake) << c.name;
  }
}

}  // namespace
}  // namespace nimb::runner
