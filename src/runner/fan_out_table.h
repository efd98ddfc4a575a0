// The fanned-out table sequence of every command that sends one request to
// all targets of every selected context (fleet, fan-out, table, failure
// lines, close), into which a
// command plugs its call, header and row, and the flags it takes.
//
// Thread-safety: the sequence runs the call on the fan-out's workers; tables
// and failure lines are written by the command's thread after all of them.
#ifndef NIMB_RUNNER_FAN_OUT_TABLE_H_
#define NIMB_RUNNER_FAN_OUT_TABLE_H_

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/client/call.h"
#include "src/client/fan_out.h"
#include "src/client/fleet.h"
#include "src/client/methods.h"
#include "src/commandtree/command.h"
#include "src/output/failures.h"
#include "src/output/output_format.h"
#include "src/output/progress.h"
#include "src/output/results_output.h"
#include "src/runner/fleet_provider.h"
#include "src/runner/output_flag.h"

namespace nimb::runner {

// The options that every fanned-out table command takes from its flags.
struct FanOutTableOptions {
  output::OutputFlag output;
  int parallel = 4;           // calls in flight at most
  std::string progress_name;  // names the command on the progress line
};

// Registers --parallel on `cmd`, bound to `options`, and names the progress
// line after the command.
void AddFanOutTableFlags(commandtree::Command& cmd, FanOutTableOptions* options);

// The call of a fanned-out command: `method` on the target's channel with
// `request`, and the value that `pick` takes from the response.
template <class Request, class Response, class Pick>
auto MethodCall(client::UnaryMethod<Request, Response> method, Request request, Pick pick) {
  using Value = std::decay_t<std::invoke_result_t<Pick&, const Response&>>;
  return [method, request = std::move(request), pick](
             const Context& ctx, const std::string&,
             const std::shared_ptr<grpc::Channel>& channel) -> Expected<Value> {
    Expected<Response> response = client::UnaryCall(ctx, *channel, method, request);
    if (!response) return Unexpected(response.error());
    return pick(*response);
  };
}

// As above, with the whole response as the value.
template <class Request, class Response>
auto MethodCall(client::UnaryMethod<Request, Response> method, Request request) {
  return MethodCall(method, std::move(request), [](const Response& r) { return r; });
}

// The failure lines of the failed targets, and on a terminal the line that
// sums them up; returns what WriteTargetErrors returns.
template <class T>
Error ReportTargetErrors(const commandtree::CommandEnv& env,
                         const std::vector<client::TargetResult<T>>& results) {
  Error err = output::WriteTargetErrors(env.err, results);
  if (!env.err_is_terminal) return err;
  return Join({err, WriteTo(env.err, output::FailureSummary(results))});
}

// The fanned-out table sequence: obtain a fleet, fan `call` out to every
// target of every context with at most options.parallel in flight in all,
// write the results with `write_table` (a ResultsOutput, which follows
// options.output, or a plain table writer), report the failed targets, and
// close the fleet, joining a close error after the command's own. On a
// terminal a progress line counts the answers while the fan-out runs, and
// a last line sums the failures up.
template <class Call, class WriteTable>
Error RunFanOutTable(const commandtree::CommandEnv& env, const FleetProvider& provider,
                     const FanOutTableOptions& options, Call&& call, WriteTable&& write_table) {
  Expected<std::unique_ptr<client::Fleet>> fleet = provider();
  if (!fleet) return fleet.error();
  auto results = [&] {
    output::ProgressLine progress(env.err_is_terminal ? &env.err : nullptr, options.progress_name,
                                  (*fleet)->Targets().size());
    return client::FanOut(env.ctx, **fleet, options.parallel, std::forward<Call>(call),
                          [&progress] { progress.Answered(); });
  }();
  Error err;
  using Value = decltype(results.front().value);
  if constexpr (std::is_same_v<std::decay_t<WriteTable>, output::ResultsOutput<Value>>) {
    err = output::WriteResults(env.out, options.output.format(), results, write_table);
  } else {
    err = write_table(env.out, results);
  }
  if (!err) err = ReportTargetErrors(env, results);
  return Join({err, (*fleet)->Close()});
}

// The whole of a command that only fans `call` out and shows the results
// through `results_output`: its -o and --parallel flags, and the action
// that runs the sequence.
template <class Call, class Response>
void SetFanOutTableAction(commandtree::Command& cmd, FleetProvider provider, Call call,
                          output::ResultsOutput<Response> results_output) {
  auto options = std::make_shared<FanOutTableOptions>();
  AddOutputFlag(cmd, &options->output);
  AddFanOutTableFlags(cmd, options.get());
  cmd.SetAction(
      [provider = std::move(provider), options, call = std::move(call),
       results_output = std::move(results_output)](const commandtree::CommandEnv& env) -> Error {
        return RunFanOutTable(env, provider, *options, call, results_output);
      });
}

}  // namespace nimb::runner

#endif  // NIMB_RUNNER_FAN_OUT_TABLE_H_
