/*
 * Shapes per-target results for printing, as table rows or as JSON objects. TargetJson and
 * TargetValueJson start an object alike, with the context, left out when empty, and then the
 * target. TargetJson adds either the error or the message and can itself fail while printing that
 * message; TargetValueJson takes a value that is already JSON text.
 */
#include "src/output/results_output.h"

#include "src/base/rpc_status.h"
#include "src/output/cells.h"
#include "src/output/failures.h"

namespace nimb::output {

// With the cell "c", the rows "a\nb\n" become "c\ta\nc\tb\n"; empty rows give an empty text.
std::string WithContextCell(std::string_view context_cell, std::string_view rows) {
  std::string prefixed;
  size_t start = 0;
  while (start < rows.size()) {
    const size_t newline = rows.find('\n', start);
    // Keeps the line break with its row. A last row without one runs to the end and gets none
    // added.
    const size_t end = newline == std::string_view::npos ? rows.size() : newline + 1;
    prefixed.append(context_cell).append("\t").append(rows.substr(start, end - start));
    start = end;
  }
  return prefixed;
}

std::string ErrorJson(const Error& err) {
  RpcStatus status = FailureStatus(err);
  return JsonObject()
      .Add("code", JsonString(CodeName(status.code)))
      .Add("message", JsonString(PrintableCell(status.message)))
      .Text();
}

Expected<std::string> TargetJson(const std::string& context, const std::string& target,
                                 const Error& err, std::string_view kind,
                                 const google::protobuf::Message* shown,
                                 const std::vector<JsonMember>& more) {
  JsonObject element;
  if (!context.empty()) element.Add("context", JsonString(context));
  element.Add("target", JsonString(target));
  if (err) {
    element.Add("error", ErrorJson(err));
  } else if (shown == nullptr) {
    // Success without a message still gets its key, so a reader finds either "error" or the kind.
    element.Add(kind, "{}");
  } else {
    Expected<std::string> value = MessageJson(*shown);
    if (!value) return value;
    element.Add(kind, *value);
  }
  // Added last, for failed targets too.
  for (const JsonMember& member : more) element.Add(member.first, member.second);
  return element.Text();
}

std::string TargetValueJson(const std::string& context, const std::string& target,
                            std::string_view kind, std::string_view value_json) {
  JsonObject element;
  if (!context.empty()) element.Add("context", JsonString(context));
  return element.Add("target", JsonString(target)).Add(kind, value_json).Text();
}

}  // namespace nimb::output
