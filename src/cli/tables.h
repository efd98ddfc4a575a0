// What every command that sends one request to all targets shares: the cell
// cleaner, the condition-list cell, the per-target failure reporter, and the
// fanned-out table sequence itself (factory, fan-out, table, failure lines,
// close), into which a command plugs its call, header and row.
//
// Thread-safety: the sequence runs the call on the fan-out's workers; tables
// and failure lines are written by the command's thread after all of them.
#ifndef NIMB_CLI_TABLES_H_
#define NIMB_CLI_TABLES_H_

#include <functional>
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
#include "src/client/call.h"
#include "src/client/factory.h"
#include "src/client/fan_out.h"

namespace nimb::cli {

// Every run of Unicode white space becomes one blank; both ends trimmed.
std::string PrintableCell(std::string_view text);

// "reason (or type): message" per condition, joined with "; "; "-" when
// nothing is shown.
std::string ConditionSummary(
    const google::protobuf::RepeatedPtrField<common::v1alpha1::Condition>& conditions);

// The code and message a failure line shows for `err`.
RpcStatus FailureStatus(const Error& err);

// One "target: Code: message" line per failed target on `err`; returns the
// failures joined, each as "target: error", or the first write error.
template <class T>
Error WriteTargetErrors(std::ostream& err, const std::vector<client::TargetResult<T>>& results) {
  std::vector<Error> failures;
  for (const client::TargetResult<T>& result : results) {
    if (!result.err) continue;
    RpcStatus status = FailureStatus(result.err);
    if (Error write_err = WriteTo(err, PrintableCell(result.target) + ": " + CodeName(status.code) +
                                           ": " + PrintableCell(status.message) + "\n")) {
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
};

// How a fanned-out command with -o shows the responses `T` of its targets:
// `table` writes the table; in the machine-readable formats each successful
// target shows `shown` of its response (nullptr when absent, shown as {})
// under the name `kind`.
template <class T>
struct ResultsOutput {
  std::string_view kind;
  std::function<const google::protobuf::Message*(const T&)> shown;
  std::function<Error(std::ostream&, const std::vector<client::TargetResult<T>>&)> table;
};

// The JSON element of one target: {"target": ..., kind: message} on
// success, {"target": ..., "error": {"code": ..., "message": ...}} on
// failure, with the code and message of its failure line.
Expected<std::string> TargetJson(const std::string& target, const Error& err, std::string_view kind,
                                 const google::protobuf::Message* shown);

// The JSON array of the targets' elements, in target order.
template <class T>
Expected<std::string> ResultsJson(const std::vector<client::TargetResult<T>>& results,
                                  const ResultsOutput<T>& output) {
  std::vector<std::string> elements;
  for (const client::TargetResult<T>& result : results) {
    Expected<std::string> element = TargetJson(result.target, result.err, output.kind,
                                               result.err ? nullptr : output.shown(result.value));
    if (!element) return element;
    elements.push_back(*std::move(element));
  }
  return JsonArray(elements);
}

// Writes the results as `format` asks: the table, or the JSON array of
// ResultsJson as JSON or YAML.
template <class T>
Error WriteResults(std::ostream& out, OutputFormat format,
                   const std::vector<client::TargetResult<T>>& results,
                   const ResultsOutput<T>& output) {
  if (format == OutputFormat::kTable) return output.table(out, results);
  Expected<std::string> json = ResultsJson(results, output);
  if (!json) return json.error();
  return WriteStructured(out, format, *json);
}

// A command shown through one message field of its responses: its table is
// `write_table` over the field's values, and each target shows the field
// (or {} when the response lacks it).
template <class Response, class Field>
ResultsOutput<Response> FieldOutput(
    std::string_view kind, const Field& (Response::*get)() const, bool (Response::*has)() const,
    Error (*write_table)(std::ostream&, const std::vector<client::TargetResult<Field>>&)) {
  return {.kind = kind,
          .shown = [get, has](const Response& r) -> const google::protobuf::Message* {
            return (r.*has)() ? &(r.*get)() : nullptr;
          },
          .table =
              [get, write_table](std::ostream& out,
                                 const std::vector<client::TargetResult<Response>>& results) {
                std::vector<client::TargetResult<Field>> values;
                values.reserve(results.size());
                for (const client::TargetResult<Response>& r : results) {
                  values.push_back({r.target, (r.value.*get)(), r.err});
                }
                return write_table(out, values);
              }};
}

// A command whose targets each show their whole response.
template <class Response>
ResultsOutput<Response> ResponseOutput(
    std::string_view kind,
    std::function<Error(std::ostream&, const std::vector<client::TargetResult<Response>>&)>
        write_table) {
  return {.kind = kind,
          .shown = [](const Response& r) -> const google::protobuf::Message* { return &r; },
          .table = std::move(write_table)};
}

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
// target with at most four in flight, write the results with `write_table`
// (a ResultsOutput, which follows options.output, or a plain table writer),
// report the failed targets, and close the factory, joining a close error
// after the command's own.
template <class Call, class WriteTable>
Error RunFanOutTable(const CommandEnv& env, const ClientFactoryProvider& provider,
                     const FanOutTableOptions& options, Call&& call, WriteTable&& write_table) {
  Expected<std::unique_ptr<client::Factory>> factory = provider();
  if (!factory) return factory.error();
  auto results = client::FanOut(env.ctx, **factory, 4, std::forward<Call>(call));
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

}  // namespace nimb::cli

#endif  // NIMB_CLI_TABLES_H_
