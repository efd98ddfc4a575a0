// What every command that sends one request to all targets shares: the cell
// cleaner, the condition-list cell, the per-target failure reporter, and the
// fanned-out table sequence itself (factory, fan-out, table, failure lines,
// close), into which a command plugs its call, header and row.
//
// Thread-safety: the sequence runs the call on the fan-out's workers; tables
// and failure lines are written by the command's thread after all of them.
#ifndef NIMB_CLI_TABLES_H_
#define NIMB_CLI_TABLES_H_

#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/v1alpha1/common.pb.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/output.h"
#include "src/base/rpc_status.h"
#include "src/base/table_writer.h"
#include "src/cli/commands.h"
#include "src/cli/output_format.h"
#include "src/cli/progress.h"
#include "src/cli/results_output.h"
#include "src/client/call.h"
#include "src/client/factory.h"
#include "src/client/fan_out.h"
#include "src/commandtree/command.h"

namespace nimb::cli {

// Every run of Unicode white space becomes one blank; both ends trimmed.
std::string PrintableCell(std::string_view text);

// "reason (or type): message" per condition, joined with "; "; "-" when
// nothing is shown.
std::string ConditionSummary(
    const google::protobuf::RepeatedPtrField<common::v1alpha1::Condition>& conditions);

// The code and message a failure line shows for `err`.
RpcStatus FailureStatus(const Error& err);

// "Code: message" of FailureStatus, the message cleaned as a cell.
std::string FailureText(const Error& err);

// One "target: Code: message" line per failed target on `err`; returns the
// failures joined, each as "target: error", or the first write error.
template <class T>
Error WriteTargetErrors(std::ostream& err, const std::vector<client::TargetResult<T>>& results) {
  std::vector<Error> failures;
  for (const client::TargetResult<T>& result : results) {
    if (!result.err) continue;
    if (Error write_err =
            WriteTo(err, PrintableCell(result.target) + ": " + FailureText(result.err) + "\n")) {
      return write_err;
    }
    failures.push_back(Error::Wrap(result.target, result.err));
  }
  return Join(std::move(failures));
}

// Writes `header`, then `row(result)` for every successful result in order,
// as one aligned table.
template <class T, class Row>
Error WriteResultsTable(std::ostream& out, std::string_view header,
                        const std::vector<client::TargetResult<T>>& results, Row row) {
  TableWriter table(out);
  table.Write(header);
  for (const client::TargetResult<T>& result : results) {
    if (!result.err) table.Write(row(result));
  }
  return table.Flush();
}

// The options that every fanned-out table command takes from its flags.
struct FanOutTableOptions {
  OutputFlag output;
  int parallel = 4;           // calls in flight at most
  std::string progress_name;  // names the command on the progress line
};

// Registers --parallel on `cmd`, bound to `options`, and names the progress
// line after the command.
void AddFanOutTableFlags(commandtree::Command& cmd, FanOutTableOptions* options);

// The call of a fanned-out command: `method` on a fresh stub over the
// target's channel with `request`, and the value that `pick` takes from the
// response.
template <class Stub, class Request, class Response, class Pick>
auto StubCall(grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
              Request request, Pick pick) {
  using Value = std::decay_t<std::invoke_result_t<Pick&, const Response&>>;
  return [method, request = std::move(request), pick](
             const Context& ctx, const std::string&,
             const std::shared_ptr<grpc::Channel>& channel) -> Expected<Value> {
    Stub stub(channel);
    Expected<Response> response = client::UnaryCall(ctx, stub, method, request);
    if (!response) return Unexpected(response.error());
    return pick(*response);
  };
}

// As above, with the whole response as the value.
template <class Stub, class Request, class Response>
auto StubCall(grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
              Request request) {
  return StubCall(method, std::move(request), [](const Response& r) { return r; });
}

// The fanned-out table sequence: obtain a factory, fan `call` out to every
// target with at most options.parallel in flight, write the results with
// `write_table` (a ResultsOutput, which follows options.output, or a plain
// table writer), report the failed targets, and close the factory, joining a
// close error after the command's own. On a terminal a progress line counts
// the answers while the fan-out runs.
template <class Call, class WriteTable>
Error RunFanOutTable(const commandtree::CommandEnv& env, const ClientFactoryProvider& provider,
                     const FanOutTableOptions& options, Call&& call, WriteTable&& write_table) {
  Expected<std::unique_ptr<client::Factory>> factory = provider();
  if (!factory) return factory.error();
  auto results = [&] {
    ProgressLine progress(env.err_is_terminal ? &env.err : nullptr, options.progress_name,
                          (*factory)->Targets().size());
    return client::FanOut(env.ctx, **factory, options.parallel, std::forward<Call>(call),
                          [&progress] { progress.Answered(); });
  }();
  Error err;
  using Value = decltype(results.front().value);
  if constexpr (std::is_same_v<std::decay_t<WriteTable>, ResultsOutput<Value>>) {
    err = WriteResults(env.out, options.output.format, results, write_table);
  } else {
    err = write_table(env.out, results);
  }
  if (!err) err = WriteTargetErrors(env.err, results);
  return Join({err, (*factory)->Close()});
}

// The whole of a command that only fans `call` out and shows the results
// through `output`: its -o and --parallel flags, and the action that checks
// the format before running the sequence.
template <class Call, class Response>
void SetFanOutTableAction(commandtree::Command& cmd, ClientFactoryProvider provider, Call call,
                          ResultsOutput<Response> output) {
  auto options = std::make_shared<FanOutTableOptions>();
  options->output.Register(cmd);
  AddFanOutTableFlags(cmd, options.get());
  cmd.SetAction([provider = std::move(provider), options, call = std::move(call),
                 output = std::move(output)](const commandtree::CommandEnv& env) -> Error {
    if (Error err = options->output.Resolve()) return err;
    return RunFanOutTable(env, provider, *options, call, output);
  });
}

}  // namespace nimb::cli

#endif  // NIMB_CLI_TABLES_H_
