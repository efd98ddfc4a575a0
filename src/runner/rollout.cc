#include "src/runner/rollout.h"

#include <grpcpp/channel.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <semaphore>
#include <thread>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "machine/v1alpha1/machine.grpc.pb.h"
#include "src/base/output.h"
#include "src/base/rpc_status.h"
#include "src/base/text.h"
#include "src/client/call.h"
#include "src/client/follower.h"
#include "src/client/methods.h"
#include "src/output/progress.h"
#include "src/output/target_names.h"

namespace nimb::runner {
namespace {

namespace mv = machine::v1alpha1;

// How soon a machine's status stream is opened again after it failed: a
// machine coming back is to be seen at once.
constexpr absl::Duration kWatchRetry = absl::Milliseconds(200);

// How long a machine that answered "reboot required" must stay RUNNING and
// ready to count as one that does not restart by itself.
constexpr absl::Duration kSettle = absl::Seconds(5);

constexpr char kBatchRule[] =
    "must be a number of machines (1 or more) or a percentage (1% to 100%)";
// For a number of machines too large for BatchSize, worded as whole-number
// flags word their range.
static_assert(std::numeric_limits<int>::max() == 2147483647);
constexpr char kBatchRange[] =
    "must be a number of machines from 1 to 2147483647 or a percentage (1% to 100%)";

// What a watch of a machine's status stream waits for.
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

enum class Sighting { kBack, kAway, kStayedUp };

// The failure of a watch after which nothing more is to be done.
Error FailureOf(const Expected<Sighting>& seen) { return seen ? Error() : seen.error(); }

Error Interrupted() {
  return RpcError(grpc::StatusCode::CANCELLED, "interrupted while waiting for it to come back");
}

// Follows `target`'s status until `goal` is met. Fails when `ctx` ends,
// or as DeadlineExceeded at `deadline`.
Expected<Sighting> Watch(const Context& ctx, client::Fleet& fleet,
                         const client::ContextTarget& target, const WatchGoal& goal,
                         absl::Time deadline, absl::Duration timeout) {
  auto [watch, end_watch] = Context::WithDeadline(ctx, deadline);
  std::mutex mu;
  std::condition_variable changed;
  bool away = false;                   // guarded by mu
  std::optional<Sighting> seen;        // guarded by mu
  std::optional<absl::Time> up_since;  // guarded by mu
  // `status` is null for an attempt that failed or that the machine ended.
  auto see = [&](const mv::MachineStatus* status) {
    std::lock_guard lock(mu);
    if (status == nullptr || status->stage() != mv::MACHINE_STAGE_RUNNING) {
      away = true;
      up_since.reset();
      if (goal.until_away) seen = Sighting::kAway;
    } else if (!status->ready()) {
      up_since.reset();
    } else if (away || !goal.away_first) {
      seen = Sighting::kBack;
    } else if (!up_since) {
      up_since = absl::Now();
    }
    changed.notify_all();
  };
  const Context::CallbackId on_end = watch.OnCancel([&] {
    std::lock_guard lock(mu);
    changed.notify_all();
  });
  {
    client::Follower follower(watch, fleet,
                              {.limit = client::AttemptLimit::kNone,
                               .ended_message = "the machine ended the status stream",
                               .retry = kWatchRetry});
    follower.Follow(target, client::methods::kWatchStatus, mv::WatchStatusRequest(),
                    {.message =
                         [&](const mv::WatchStatusResponse& response) {
                           see(&response.status());
                           return true;
                         },
                     .failed = [&](const Error&) { see(nullptr); }});
    std::unique_lock lock(mu);
    while (!seen && !watch.Done()) {
      absl::Time wake = deadline;
      if (goal.settle > absl::ZeroDuration() && up_since) {
        if (absl::Now() >= *up_since + goal.settle) {
          seen = Sighting::kStayedUp;
          break;
        }
        wake = std::min(wake, *up_since + goal.settle);
      }
      changed.wait_until(lock, absl::ToChronoTime(wake));
    }
    lock.unlock();
    end_watch();  // stops the follower, which its destructor waits for
  }
  watch.RemoveCallback(on_end);
  if (seen) return *seen;
  if (ctx.Done()) return Unexpected(Interrupted());
  return Unexpected(RpcError(grpc::StatusCode::DEADLINE_EXCEEDED,
                             absl::StrCat(kNotBackWithin, DurationText(timeout))));
}

// Asks a machine that needs a reboot for it.
Error AskToReboot(const Context& request, const std::shared_ptr<grpc::Channel>& channel) {
  mv::MachineService::Stub stub(channel);
  Expected<mv::RebootResponse> response =
      client::UnaryCall(request, stub, &mv::MachineService::Stub::Reboot, mv::RebootRequest());
  if (!response) return response.error();
  if (!response->accepted()) {
    return RpcError(grpc::StatusCode::FAILED_PRECONDITION,
                    "reboot required, and the machine did not accept a reboot");
  }
  return Error();
}

// For each position in `given`, the index of the same target in the
// sorted list that the results follow (`given` sorted; duplicates pair off
// in order).
std::vector<size_t> SortedIndices(const std::vector<client::ContextTarget>& given) {
  std::vector<size_t> by_target(given.size());
  std::iota(by_target.begin(), by_target.end(), 0);
  std::ranges::stable_sort(by_target, {},
                           [&](size_t i) -> const client::ContextTarget& { return given[i]; });
  std::vector<size_t> sorted(given.size());
  for (size_t k = 0; k < by_target.size(); ++k) sorted[by_target[k]] = k;
  return sorted;
}

// What the progress line counts, updated by the machines' threads.
struct Tally {
  std::atomic<size_t> batch{0};
  std::atomic<size_t> done{0};
  std::atomic<size_t> pending{0};
  std::atomic<size_t> failed{0};
};

}  // namespace

size_t BatchSize::Of(size_t total) const {
  if (!percent) return static_cast<size_t>(value);
  return std::max<size_t>(1, (total * static_cast<size_t>(value) + 99) / 100);
}

Expected<BatchSize> ParseBatchSize(std::string_view text) {
  BatchSize size;
  size.percent = text.ends_with('%');
  if (size.percent) text.remove_suffix(1);
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return Unexpected(Error::New(kBatchRule));
  if (!absl::SimpleAtoi(std::string(text), &size.value)) {
    return Unexpected(Error::New(size.percent ? kBatchRule : kBatchRange));
  }
  if (size.value < 1 || (size.percent && size.value > 100)) {
    return Unexpected(Error::New(kBatchRule));
  }
  return size;
}

Error RolloutOptions::Check(const commandtree::CommandEnv& env) const {
  if (wait && !can_wait) {
    return Error::New(absl::StrCat("--wait cannot be used with ", command,
                                   ": a machine that shuts down does not come back"));
  }
  if (env.Given("wait-timeout") && !wait) return Error::New("--wait-timeout needs --wait");
  if (env.Given("max-failed") && batch.empty() && !wait) {
    return Error::New("--max-failed needs --batch or --wait");
  }
  return Error();
}

Error RolloutOptions::RefuseWith(const commandtree::CommandEnv& env, std::string_view flag) {
  for (const char* rollout : {"batch", "wait", "wait-timeout", "max-failed", "reboot"}) {
    if (env.Given(rollout)) {
      return Error::New(absl::StrCat("--", rollout, " cannot be used with ", std::string(flag)));
    }
  }
  return Error();
}

void AddRolloutFlags(commandtree::Command& cmd, RolloutOptions* options, bool can_wait) {
  const std::string path = cmd.Path();
  options->command = path.substr(path.rfind(' ') + 1);
  options->can_wait = can_wait;
  cmd.AddFlag(&options->batch,
              {.name = "batch",
               .help = "ask the machines in batches of N or P% of them, one batch after the other",
               .check = [](const std::string& text) {
                 Expected<BatchSize> size = ParseBatchSize(text);
                 return size ? std::string() : size.error().message();
               }});
  cmd.AddFlag(&options->max_failed,
              {.name = "max-failed",
               .help = "start no further batch once more than this many machines have failed",
               .default_value = 0,
               .min = 0,
               .max = 1000000});
  if (!can_wait) {
    cmd.AddFlag(&options->wait,
                {.name = "wait", .help = "refused: a machine that shuts down does not come back"});
    return;
  }
  cmd.AddFlag(
      &options->wait,
      {.name = "wait", .help = "end a batch only when its machines are back in RUNNING and ready"});
  cmd.AddFlag(&options->wait_timeout,
              {.name = "wait-timeout",
               .help = "how long a batch may take to come back",
               .default_value = absl::Minutes(10),
               .check = [](const absl::Duration& d) {
                 return d > absl::ZeroDuration() ? std::string() : std::string("must be positive");
               }});
}

Error WriteRebootHint(const commandtree::CommandEnv& env,
                      const std::vector<client::ContextTarget>& machines) {
  if (!env.err_is_terminal || machines.empty()) return Error();
  const bool several = std::ranges::any_of(
      machines, [&](const client::ContextTarget& m) { return m.context != machines[0].context; });
  std::vector<std::string> names;
  std::vector<std::string> commands;
  for (size_t i = 0; i < machines.size(); ++i) {
    names.push_back(output::TargetName(machines[i].context, machines[i].target, several));
    if (i > 0 && machines[i].context == machines[i - 1].context) {
      absl::StrAppend(&commands.back(), ",", machines[i].target);
      continue;
    }
    commands.push_back(absl::StrCat(
        "\"nimbctl ",
        machines[i].context.empty() ? "" : absl::StrCat("--context ", machines[i].context, " "),
        "-n ", machines[i].target));
  }
  for (std::string& command : commands) absl::StrAppend(&command, " reboot\"");
  return WriteTo(env.err, absl::StrCat("hint: ", absl::StrJoin(names, ", "),
                                       machines.size() == 1 ? " still needs" : " still need",
                                       " a reboot: run ", absl::StrJoin(commands, " and "), "\n"));
}

RolloutOutcome RunBatches(
    const commandtree::CommandEnv& env, client::Fleet& fleet, const FanOutTableOptions& fan_out,
    const RolloutOptions& options, std::string_view pending,
    const std::function<RolloutAnswer(size_t, const Context&,
                                      const std::shared_ptr<grpc::Channel>&)>& ask) {
  const std::vector<client::ContextTarget> targets = fleet.Targets();
  const size_t total = targets.size();
  RolloutOutcome outcome{.errors = std::vector<Error>(total),
                         .back = std::vector<bool>(total),
                         .answered = std::vector<bool>(total),
                         .still_to_reboot = std::vector<bool>(total)};
  if (total == 0) return outcome;
  // Batches take the machines in the order given, so that a canary listed
  // first goes first; the results stay in target order.
  const std::vector<size_t> sorted = SortedIndices(fleet.TargetsAsGiven());
  const size_t per_batch =
      options.batch.empty() ? total : std::max<size_t>(1, ParseBatchSize(options.batch)->Of(total));
  const size_t batches = (total + per_batch - 1) / per_batch;

  Tally tally;
  output::ProgressLine progress(env.err_is_terminal ? &env.err : nullptr, [&] {
    return absl::StrCat(fan_out.progress_name, ": batch ", tally.batch.load(), "/", batches, " · ",
                        tally.done.load(), " done · ", tally.pending.load(), " ",
                        std::string(pending), " · ", tally.failed.load(), " failed");
  });
  std::counting_semaphore<> calls(fan_out.parallel);
  const Error not_asked = RpcError(grpc::StatusCode::ABORTED, "not started: interrupted");

  // Makes one call to machine `index`, when a slot is free.
  auto call = [&](size_t index, const auto& make) -> Error {
    calls.acquire();
    Error err;
    if (env.ctx.Done()) {
      err = not_asked;
    } else if (Expected<std::shared_ptr<grpc::Channel>> channel = fleet.Connection(targets[index]);
               !channel) {
      err = channel.error();
    } else {
      auto [request, cancel] = fleet.RequestContext(env.ctx);
      err = make(request, *channel);
      cancel();
    }
    calls.release();
    return err;
  };
  auto watch = [&](size_t index, const WatchGoal& goal, absl::Time deadline) {
    return Watch(env.ctx, fleet, targets[index], goal, deadline, options.wait_timeout);
  };

  // One machine: its call, then what its answer asks for.
  auto roll = [&](size_t index, absl::Time deadline) -> Error {
    Restart restart = Restart::kNo;
    if (Error err =
            call(index, [&](const Context& request, const std::shared_ptr<grpc::Channel>& channel) {
              RolloutAnswer answer = ask(index, request, channel);
              restart = answer.restart;
              return answer.err;
            })) {
      return err;
    }
    outcome.answered[index] = true;
    const bool needs_watch = options.wait || (restart == Restart::kMaybe && options.reboot);
    if (!needs_watch) {
      outcome.still_to_reboot[index] = restart == Restart::kMaybe;
      return Error();
    }
    ++tally.pending;
    Error err;
    if (restart == Restart::kMaybe) {
      // Whether the machine restarts by itself is its own business: either
      // it goes away, or it stays up.
      Expected<Sighting> seen =
          watch(index, {.until_away = !options.wait, .settle = kSettle}, deadline);
      if (!seen) {
        err = seen.error();
      } else if (*seen == Sighting::kStayedUp && !options.reboot) {
        outcome.still_to_reboot[index] = true;
      } else if (*seen == Sighting::kStayedUp) {
        err = call(index, AskToReboot);
        if (!err && options.wait) err = FailureOf(watch(index, {}, deadline));
      }
    } else {
      err = FailureOf(watch(index, {.away_first = restart == Restart::kYes}, deadline));
    }
    --tally.pending;
    outcome.back[index] = options.wait && !err;
    return err;
  };

  size_t failed = 0;
  size_t next = 0;
  for (size_t batch = 1; next < total; ++batch) {
    if (env.ctx.Done() || failed > static_cast<size_t>(options.max_failed)) break;
    tally.batch = batch;
    const size_t first = next;
    next = std::min(total, first + per_batch);
    const absl::Time deadline = absl::Now() + options.wait_timeout;
    std::vector<std::thread> machines;
    for (size_t position = first; position < next; ++position) {
      machines.emplace_back([&, i = sorted[position]] {
        outcome.errors[i] = roll(i, deadline);
        ++(outcome.errors[i] ? tally.failed : tally.done);
        fleet.Release(targets[i]);
      });
    }
    for (std::thread& machine : machines) machine.join();
    const size_t batch_failed =
        std::count_if(sorted.begin() + first, sorted.begin() + next,
                      [&](size_t i) { return static_cast<bool>(outcome.errors[i]); });
    failed += batch_failed;
    if (!env.err_is_terminal) {
      // A broken error stream shows again in the failure lines.
      (void)WriteTo(env.err, absl::StrCat("batch ", batch, "/", batches, ": ",
                                          Counted(next - first - batch_failed, "machine"),
                                          options.wait ? " back, " : " answered, ", batch_failed,
                                          " failed\n"));
    }
  }
  progress.Stop();

  const Error never_asked = env.ctx.Done()
                                ? not_asked
                                : RpcError(grpc::StatusCode::ABORTED,
                                           absl::StrCat("not started: the rollout stopped after ",
                                                        Counted(failed, "failed machine")));
  for (size_t position = next; position < total; ++position) {
    outcome.errors[sorted[position]] = never_asked;
  }
  return outcome;
}

}  // namespace nimb::runner
