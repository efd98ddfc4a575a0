// A rollout: a command that changes machines (reboot, shutdown,
// apply-config) run over its targets in batches, in the order the targets
// were given, the next batch starting only when the previous one is done.
// With --wait a machine is done once its status stream has shown it going
// away and then back in RUNNING and ready (or, when its answer says it does
// not restart, just RUNNING and ready). A machine that answered "reboot
// required" may restart by itself or not: it is done once back, or once it
// has stayed RUNNING and ready for a few seconds; apply-config's --reboot
// then asks it to reboot, in the same batch. With --mode staged, --reboot
// asks every machine that staged the configuration to reboot at once, so
// that the configuration takes effect, and --wait waits for it. When more than --max-failed
// machines have failed, no further batch starts and the machines never
// asked fail as Aborted. On a terminal a progress line follows the rollout;
// otherwise one line per batch reports it as it ends. The table (in target
// order) has a row for every machine that answered, back or not; the
// failure lines are those of the fanned-out table sequence, and with --wait
// each -o element says whether its machine is "back".
//
// Thread-safety: the running batch's calls are made by at most --parallel
// worker threads and its waits run on gRPC's callback API (batch_run.h);
// all output but the progress line is written by the command's thread.
#ifndef NIMB_RUNNER_ROLLOUT_H_
#define NIMB_RUNNER_ROLLOUT_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/client/fan_out.h"
#include "src/client/fleet.h"
#include "src/commandtree/command.h"
#include "src/output/failures.h"
#include "src/output/results_output.h"
#include "src/runner/batch_plan.h"
#include "src/runner/fan_out_table.h"
#include "src/runner/fleet_provider.h"
#include "src/runner/wait_rules.h"

namespace nimb::runner {

// The rollout flags of one command.
struct RolloutOptions {
  std::string batch;  // "N" or "P%"; empty: every target in one batch
  bool wait = false;
  absl::Duration wait_timeout = absl::Minutes(10);
  int max_failed = 0;
  // apply-config: reboot the machines that need it and did not restart.
  bool reboot = false;
  std::string command;   // the command's name, for the refusal of --wait
  bool can_wait = true;  // false for shutdown: its machines do not come back

  // Whether the command runs as a rollout rather than as one fan-out.
  bool Requested() const { return !batch.empty() || wait || reboot; }
  // Refuses, before anything is read or sent, --wait where machines do not
  // come back and the flags that would be ignored: --wait-timeout without
  // --wait, --max-failed with neither --batch nor --wait.
  Error Check(const commandtree::CommandEnv& env) const;
  // Refuses the first rollout flag that `env` gave: alongside `flag` (such
  // as --dry-run) they would be ignored.
  static Error RefuseWith(const commandtree::CommandEnv& env, std::string_view flag);
};

// Registers --batch, --max-failed, --wait and (where machines come back)
// --wait-timeout on `cmd`, bound to `options`.
void AddRolloutFlags(commandtree::Command& cmd, RolloutOptions* options, bool can_wait);

// One machine's answer as the rollout sees it: the call's failure, or
// whether the machine restarts.
struct RolloutAnswer {
  Error err;
  Restart restart = Restart::kNo;
};

// Per target, the rollout's verdict (the call's failure, the machine not
// back, Aborted when never asked), whether it answered the call and is
// back, and whether it still needs the reboot it asked for: without
// --reboot, or with it when interrupted before the reboot was asked.
struct RolloutOutcome {
  std::vector<Error> errors;
  std::vector<bool> back;
  std::vector<bool> answered;
  std::vector<bool> still_to_reboot;
};

// Runs the batches over the fleet's targets. `ask(index, request,
// channel)` makes the call to target `index` under its request context;
// `pending` names, on the progress line, a machine asked and not done yet
// ("rebooting").
RolloutOutcome RunBatches(const commandtree::CommandEnv& env, client::Fleet& fleet,
                          const FanOutTableOptions& fan_out, const RolloutOptions& options,
                          std::string_view pending,
                          const std::function<RolloutAnswer(
                              size_t, const Context&, const std::shared_ptr<grpc::Channel>&)>& ask);

// The -o elements of a rollout's results: those of the fan-out, with
// "back" added when the rollout waited; a machine that answered and then
// failed (not back in time, interrupted) with the "error" of its failure
// line too, and one still to reboot with "rebootAsked": false.
template <class T>
Expected<std::string> RolloutJson(const std::vector<client::TargetResult<T>>& results,
                                  const RolloutOutcome& outcome, bool waited,
                                  const output::ResultsOutput<T>& output) {
  std::vector<std::string> elements;
  for (size_t i = 0; i < results.size(); ++i) {
    std::vector<output::JsonMember> more;
    if (waited) more.emplace_back("back", output::JsonBool(outcome.back[i]));
    if (!results[i].err && outcome.errors[i]) {
      more.emplace_back("error", output::ErrorJson(outcome.errors[i]));
    }
    if (outcome.still_to_reboot[i]) more.emplace_back("rebootAsked", output::JsonBool(false));
    Expected<std::string> element = output::TargetJson(
        output::SpansContexts(results) ? results[i].context : "", results[i].target, results[i].err,
        output.kind, results[i].err ? nullptr : output.shown(results[i].value), more);
    if (!element) return element;
    elements.push_back(*std::move(element));
  }
  return output::JsonArray(elements);
}

// On a terminal, after the failure lines: the machines that still need a
// reboot and the command that does it.
Error WriteRebootHint(const commandtree::CommandEnv& env,
                      const std::vector<client::ContextTarget>& machines);

// The rollout of `call` (as for RunFanOutTable) over the provider's
// targets; `restarts(value)` tells from a machine's answer whether it
// restarts. The results are shown as by RunFanOutTable, with a row for
// every machine that answered. Without --batch, --wait or --reboot this is
// RunFanOutTable itself.
template <class Call, class Value>
Error RunRollout(const commandtree::CommandEnv& env, const FleetProvider& provider,
                 const FanOutTableOptions& fan_out, const RolloutOptions& options, const Call& call,
                 const std::function<Restart(const Value&)>& restarts,
                 const output::ResultsOutput<Value>& results_output, std::string_view pending) {
  if (!options.Requested()) return RunFanOutTable(env, provider, fan_out, call, results_output);
  Expected<std::unique_ptr<client::Fleet>> fleet = provider();
  if (!fleet) return fleet.error();
  std::vector<client::TargetResult<Value>> results;
  for (client::ContextTarget& target : (*fleet)->Targets()) {
    results.push_back({.target = std::move(target.target),
                       .value = {},
                       .err = {},
                       .context = std::move(target.context)});
  }
  RolloutOutcome outcome = RunBatches(
      env, **fleet, fan_out, options, pending,
      [&](size_t index, const Context& request, const std::shared_ptr<grpc::Channel>& channel) {
        Expected<Value> value = call(request, results[index].target, channel);
        if (!value) return RolloutAnswer{.err = value.error()};
        results[index].value = *std::move(value);
        return RolloutAnswer{.err = {}, .restart = restarts(results[index].value)};
      });
  // The table and -o show what every machine answered; the failure lines
  // say which of them did not come back.
  std::vector<client::TargetResult<Value>> failures = results;
  std::vector<client::ContextTarget> still_to_reboot;
  for (size_t i = 0; i < results.size(); ++i) {
    failures[i].err = outcome.errors[i];
    if (!outcome.answered[i]) results[i].err = outcome.errors[i];
    if (outcome.still_to_reboot[i])
      still_to_reboot.push_back({results[i].context, results[i].target});
  }

  Error err;
  if (fan_out.output.format() == output::OutputFormat::kTable) {
    err = results_output.table(env.out, results);
  } else {
    Expected<std::string> json = RolloutJson(results, outcome, options.wait, results_output);
    err = json ? output::WriteStructured(env.out, fan_out.output.format(), *json) : json.error();
  }
  if (!err) err = ReportTargetErrors(env, failures);
  if (!err && !options.reboot) err = WriteRebootHint(env, still_to_reboot);
  return Join({err, (*fleet)->Close()});
}

}  // namespace nimb::runner

#endif  // NIMB_RUNNER_ROLLOUT_H_
