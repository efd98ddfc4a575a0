// The machine-readable form of a fanned-out command's results: one JSON
// element per target in target order, {"target": ..., kind: value} for a
// target that answered and {"target": ..., "error": {"code": ...,
// "message": ...}} for one that failed, written as JSON or YAML; the
// choice between that form and the command's table; and that table. When
// the results span several client contexts, each element has "context"
// before "target" and the table a leading CONTEXT column.
//
// Thread-safety: pure functions over finished results.
#ifndef NIMB_OUTPUT_RESULTS_OUTPUT_H_
#define NIMB_OUTPUT_RESULTS_OUTPUT_H_

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "google/protobuf/message.h"
#include "src/base/error.h"
#include "src/base/table_writer.h"
#include "src/client/fan_out.h"
#include "src/output/cells.h"
#include "src/output/output_format.h"
#include "src/output/target_names.h"

namespace nimb::output {

// `rows` (one or more lines) with `context_cell` and a tab before each line.
std::string WithContextCell(std::string_view context_cell, std::string_view rows);

// Writes `header`, then `row(result)` for every successful result in order,
// as one aligned table; each line, including every line of a result that
// has several, starts with the CONTEXT cell when the results span several
// contexts.
template <class T, class Row>
Error WriteResultsTable(std::ostream& out, std::string_view header,
                        const std::vector<client::TargetResult<T>>& results, Row row) {
  const bool several = SpansContexts(results);
  TableWriter table(out);
  table.Write(several ? absl::StrCat("CONTEXT\t", std::string(header)) : std::string(header));
  for (const client::TargetResult<T>& result : results) {
    if (result.err) continue;
    table.Write(several ? WithContextCell(PrintableCell(result.context), row(result))
                        : row(result));
  }
  return table.Flush();
}

// How a fanned-out command with -o shows the responses `T` of its targets:
// `table` writes the table; in the machine-readable formats each successful
// target shows `shown` of its response (nullptr when absent, shown as {})
// under the name `kind`.
template <class T>
struct ResultsOutput {
  std::string kind;
  std::function<const google::protobuf::Message*(const T&)> shown;
  std::function<Error(std::ostream&, const std::vector<client::TargetResult<T>>&)> table;
  // When set, what a successful target shows under `kind` in place of
  // `shown`: for a value that says more than its message (a verdict that
  // the table shows as a column of its own).
  std::function<Expected<std::string>(const T&)> shown_json = nullptr;
};

// A member of a JSON object: its key and its value as JSON text.
using JsonMember = std::pair<std::string, std::string>;

// {"code": ..., "message": ...}: the code and message of `err`'s failure
// line.
std::string ErrorJson(const Error& err);

// The JSON element of one target: {"target": ..., kind: message} on
// success, {"target": ..., "error": {"code": ..., "message": ...}} on
// failure, with the code and message of its failure line; a non-empty
// `context` comes first as "context", the members `more` last.
Expected<std::string> TargetJson(const std::string& context, const std::string& target,
                                 const Error& err, std::string_view kind,
                                 const google::protobuf::Message* shown,
                                 const std::vector<JsonMember>& more = {});
// The element of a target with `value_json` under `kind`, and "context"
// before "target" when `context` is not empty.
std::string TargetValueJson(const std::string& context, const std::string& target,
                            std::string_view kind, std::string_view value_json);

// The JSON array of the targets' elements, in target order.
template <class T>
Expected<std::string> ResultsJson(const std::vector<client::TargetResult<T>>& results,
                                  const ResultsOutput<T>& output) {
  const bool several = SpansContexts(results);
  std::vector<std::string> elements;
  for (const client::TargetResult<T>& result : results) {
    const std::string& context = several ? result.context : "";
    if (!result.err && output.shown_json) {
      Expected<std::string> value = output.shown_json(result.value);
      if (!value) return value;
      elements.push_back(TargetValueJson(context, result.target, output.kind, *value));
      continue;
    }
    Expected<std::string> element = TargetJson(context, result.target, result.err, output.kind,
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
  return {.kind = std::string(kind),
          .shown = [get, has](const Response& r) -> const google::protobuf::Message* {
            return (r.*has)() ? &(r.*get)() : nullptr;
          },
          .table =
              [get, write_table](std::ostream& out,
                                 const std::vector<client::TargetResult<Response>>& results) {
                std::vector<client::TargetResult<Field>> values;
                values.reserve(results.size());
                for (const client::TargetResult<Response>& r : results) {
                  values.push_back({r.target, (r.value.*get)(), r.err, r.context});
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
  return {.kind = std::string(kind),
          .shown = [](const Response& r) -> const google::protobuf::Message* { return &r; },
          .table = std::move(write_table)};
}

}  // namespace nimb::output

#endif  // NIMB_OUTPUT_RESULTS_OUTPUT_H_
