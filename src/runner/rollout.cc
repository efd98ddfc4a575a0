#include "src/runner/rollout.h"

#include <grpcpp/channel.h>

#include <algorithm>
#include <limits>
#include <numeric>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "src/base/output.h"
#include "src/base/rpc_status.h"
#include "src/base/text.h"
#include "src/output/progress.h"
#include "src/output/target_names.h"
#include "src/runner/batch_run.h"

namespace nimb::runner {
namespace {

constexpr char kBatchRule[] =
    "must be a number of machines (1 or more) or a percentage (1% to 100%)";
// For a number of machines too large for BatchSize, worded as whole-number
// flags word their range.
static_assert(std::numeric_limits<int>::max() == 2147483647);
constexpr char kBatchRange[] =
    "must be a number of machines from 1 to 2147483647 or a percentage (1% to 100%)";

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

std::string DurationText(absl::Duration d) {
  if (d < absl::Seconds(1)) return absl::FormatDuration(d);
  const int64_t hours = absl::IDivDuration(d, absl::Hours(1), &d);
  const int64_t minutes = absl::IDivDuration(d, absl::Minutes(1), &d);
  std::string text;
  if (hours > 0) absl::StrAppend(&text, hours, "h");
  if (hours > 0 || minutes > 0) absl::StrAppend(&text, minutes, "m");
  absl::StrAppend(&text, absl::FDivDuration(d, absl::Seconds(1)), "s");
  return text;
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
    if (env.ctx.Done() || failed > static_cast<size_t>(options.max_failed)) break;
    tally.batch = batch;
    const size_t first = next;
    next = std::min(total, first + per_batch);
    RunBatch(setting, std::vector<size_t>(sorted.begin() + first, sorted.begin() + next),
             absl::Now() + options.wait_timeout);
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
                                ? NotAskedInterrupted()
                                : RpcError(grpc::StatusCode::ABORTED,
                                           absl::StrCat("not started: the rollout stopped after ",
                                                        Counted(failed, "failed machine")));
  for (size_t position = next; position < total; ++position) {
    outcome.errors[sorted[position]] = never_asked;
  }
  return outcome;
}

}  // namespace nimb::runner
