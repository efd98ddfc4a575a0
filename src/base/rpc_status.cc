/*
 * Builds errors for remote calls that carry the code and message twice: as readable text, and as
 * an RpcStatus payload that needs no parsing.
 */
#include "src/base/rpc_status.h"

#include <array>
#include <string_view>

#include "absl/strings/str_cat.h"

namespace nimb {

std::string CodeName(int code) {
  // Indexed by code, so the order is fixed: 5 gives "NotFound", while -1 and 17 fall outside and
  // give "Code(-1)" and "Code(17)".
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(kNames.size())) return std::string(kNames[code]);
  return absl::StrCat("Code(", code, ")");
}

Error RpcError(int code, std::string message) {
  // The text copies message, so it must be built before message is moved into the payload.
  std::string text = absl::StrCat("rpc error: code = ", CodeName(code), " desc = ", message);
  return Error::WithPayload(std::move(text), RpcStatus{code, std::move(message)});
}

}  // namespace nimb
