/*
 * Checks and registers the rollout flags, then drives a rollout batch by batch. RunBatches plans
 * an order over the fleet's targets and hands each slice of it to RunBatch, which blocks until
 * that slice is done and leaves its verdicts in the shared outcome. Between batches the failures
 * so far and the context decide whether another one starts. The outcome is indexed by target,
 * while batches follow the plan's order, so positions must go through that order before they touch
 * the outcome.
 */
#include "src/runner/rollout.h"

#include <grpcpp/channel.h>

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "src/base/output.h"
#include "src/output/progress.h"
#include "src/output/target_names.h"
#include "src/runner/batch_run.h"

namespace nimb::runner {

Error RolloutOptions::Check(const commandtree::CommandEnv& env) const {
  if (wait && !can_wait) {
    return Error::New(absl::StrCat("--wait cannot be used with ", command,
                                   ": a machine that shuts down does not come back"));
  }
  // Asks whether the flag was given, not what it holds, because the timeout has a default that
  // would otherwise look like a request.
  if (env.Given("wait-timeout") && !wait) return Error::New("--wait-timeout needs --wait");
  if (env.Given("max-failed") && batch.empty() && !wait) {
    return Error::New("--max-failed needs --batch or --wait");
  }
  return Error();
}

// Returns an error for the first rollout flag given, in the order of this list, so a new rollout
// flag must be added here to be refused as well.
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
  // Keeps the last word of the path; without a space, rfind gives npos, and npos + 1 wraps to 0,
  // which keeps the whole path.
  options->command = path.substr(path.rfind(' ') + 1);
  options->can_wait = can_wait;
  cmd.AddFlag(&options->batch,
              {.name = "batch",
               .help = "ask the machines in batches of N or P% of them, one batch after the other",
               .check = [](const std::string& text) {
                 // An empty string accepts the value. The parsed size is dropped and the text
                 // kept, because a percentage means nothing until the number of machines is known.
                 Expected<BatchSize> size = ParseBatchSize(text);
                 return size ? std::string() : size.error().message();
               }});
  cmd.AddFlag(&options->max_failed,
              {.name = "max-failed",
               .help = "start no further batch once more than this many machines have failed",
               .default_value = 0,
               .min = 0,
               .max = 1000000});
  // The flag is still registered here so that Check can refuse it with its reason.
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

// Machines of one context must be adjacent to share a command: a/1, a/2, b/3 give "nimbctl
// --context a -n 1,2 reboot" and "nimbctl --context b -n 3 reboot", while a/1, b/3, a/2 would give
// three commands.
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
  // The closing quote waits until here because targets may be appended to a command until the loop
  // ends.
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
  const BatchPlan plan = PlanBatches(fleet.TargetsAsGiven(), options.batch);
  const std::vector<size_t>& sorted = plan.order;
  const size_t per_batch = plan.per_batch;
  const size_t batches = plan.batches;

  // Declared before the progress line, whose callback reads it by reference and so must not
  // outlive it.
  Tally tally;
  output::ProgressLine progress(env.err_is_terminal ? &env.err : nullptr, [&] {
    return absl::StrCat(fan_out.progress_name, ": batch ", tally.batch.load(), "/", batches, " · ",
                        tally.done.load(), " done · ", tally.pending.load(), " ",
                        std::string(pending), " · ", tally.failed.load(), " failed");
  });
  const BatchSetting setting{.ctx = env.ctx,
                             .fleet = fleet,
                             .targets = targets,
                             .options = options,
                             .parallel = fan_out.parallel,
                             .ask = ask,
                             .outcome = outcome,
                             .tally = tally};

  size_t failed = 0;
  size_t next = 0;
  for (size_t batch = 1; next < total; ++batch) {
    // Tested only between batches, so a batch under way is never cut short here. With a limit of
    // 2, a third failure stops the rollout; with 0, the first does.
    if (env.ctx.Done() || failed > static_cast<size_t>(options.max_failed)) break;
    tally.batch = batch;
    const size_t first = next;
    // Ten machines in batches of 4 give the slices 0-4, 4-8 and 8-10. per_batch must be positive,
    // or next would not advance and the loop would not end.
    next = std::min(total, first + per_batch);
    // The deadline is computed afresh, so each batch gets the whole wait timeout.
    RunBatch(setting, std::vector<size_t>(sorted.begin() + first, sorted.begin() + next),
             absl::Now() + options.wait_timeout);
    const size_t batch_failed =
        std::count_if(sorted.begin() + first, sorted.begin() + next,
                      [&](size_t i) { return static_cast<bool>(outcome.errors[i]); });
    failed += batch_failed;
    if (!env.err_is_terminal) {
      // A broken error stream shows again in the failure lines.
      (void)WriteTo(env.err, BatchReport(batch, batches, next - first - batch_failed, batch_failed,
                                         options.wait));
    }
  }
  progress.Stop();

  // If every batch ran, next equals total and this error goes unused. Otherwise an interruption
  // takes precedence over the failure count as the reason.
  const Error never_asked = env.ctx.Done() ? NotAskedInterrupted() : StoppedAfter(failed);
  for (size_t position = next; position < total; ++position) {
    outcome.errors[sorted[position]] = never_asked;
  }
  return outcome;
}

}  // namespace nimb::runner
