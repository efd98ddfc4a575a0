/*
 * Turns text, condition lists and errors into one-line pieces for tables and failure lines.
 * PrintableCell is the common cleaner: ConditionSummary runs each condition through it, and
 * FailureText the message that FailureStatus picked.
 */
#include "src/cli/tables.h"

#include <algorithm>

#include "src/base/rpc_status.h"
#include "src/base/text.h"

namespace nimb::cli {

std::string PrintableCell(std::string_view text) {
  std::string cell;
  bool pending_blank = false;
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    if (d.valid && IsSpace(d.rune)) {
      // A blank is written only once more text follows, so " a \n b " becomes "a b".
      pending_blank = !cell.empty();
    } else {
      if (pending_blank) cell += ' ';
      pending_blank = false;
      // Bytes that do not decode are copied unchanged.
      cell.append(text.substr(0, d.size));
    }
    text.remove_prefix(d.size);
  }
  return cell;
}

std::string ConditionSummary(
    const google::protobuf::RepeatedPtrField<common::v1alpha1::Condition>& conditions) {
  std::vector<std::string> pieces;
  for (const common::v1alpha1::Condition& condition : conditions) {
    std::string piece = condition.reason().empty() ? condition.type() : condition.reason();
    if (!condition.message().empty()) piece += ": " + condition.message();
    pieces.push_back(PrintableCell(piece));
  }
  if (pieces.empty()) return "-";
  std::string summary;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) summary += "; ";
    summary += pieces[i];
  }
  return summary;
}

RpcStatus FailureStatus(const Error& err) {
  // Deadline and cancellation are tested first, so they win over a status carried by the same
  // error.
  if (err.Is(ErrDeadlineExceeded())) return {4, err.message()};
  if (err.Is(ErrCanceled())) return {1, err.message()};
  if (const RpcStatus* own = err.Payload<RpcStatus>()) return *own;
  // Takes the inner code but keeps the outer message with its context.
  if (const RpcStatus* wrapped = err.As<RpcStatus>()) return {wrapped->code, err.message()};
  return {2, err.message()};
}

std::string FailureText(const Error& err) {
  RpcStatus status = FailureStatus(err);
  return CodeName(status.code) + ": " + PrintableCell(status.message);
}

}  // namespace nimb::cli
