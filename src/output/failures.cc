/*
 * Turns an error into a code and message, and builds the texts shown to the user from that pair.
 * FailureText and FailureSummary both go through FailureStatus, so a failure counts in the summary
 * under the same code its own line shows.
 */
#include "src/output/failures.h"

#include <grpcpp/support/status.h>

#include <algorithm>
#include <map>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "src/client/client_certificate.h"

namespace nimb::output {

RpcStatus FailureStatus(const Error& err) {
  // The order decides: a deadline or cancellation anywhere in the chain wins over an RpcStatus
  // found there.
  if (err.Is(ErrDeadlineExceeded())) return {grpc::StatusCode::DEADLINE_EXCEEDED, err.message()};
  if (err.Is(ErrCanceled())) return {grpc::StatusCode::CANCELLED, err.message()};
  // An error that is itself a status gives its bare message; a wrapped one keeps the whole text,
  // so the wrapper's words are not lost.
  if (const RpcStatus* own = err.Payload<RpcStatus>()) return *own;
  if (const RpcStatus* wrapped = err.As<RpcStatus>()) return {wrapped->code, err.message()};
  // Refused before connecting, as the machine would refuse it in the
  // handshake: the caller is not authenticated.
  if (err.As<client::ClientCertificateOutOfDate>() != nullptr) {
    return {grpc::StatusCode::UNAUTHENTICATED, err.message()};
  }
  return {grpc::StatusCode::UNKNOWN, err.message()};
}

std::string FailureText(const Error& err) {
  RpcStatus status = FailureStatus(err);
  return CodeName(status.code) + ": " + PrintableCell(status.message);
}

std::string FailureSummary(const std::vector<Error>& failures, size_t total) {
  if (failures.empty() || total < 2) return "";
  // Two Unavailable and one DeadlineExceeded are held here by name, then sorted to "Unavailable 2,
  // DeadlineExceeded 1".
  std::map<std::string, size_t> by_code;
  for (const Error& failure : failures) ++by_code[CodeName(FailureStatus(failure).code)];
  std::vector<std::pair<std::string, size_t>> counts(by_code.begin(), by_code.end());
  // Stable over the map's name order: equal counts stay by name.
  std::stable_sort(counts.begin(), counts.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return absl::StrCat(failures.size(), " of ", total,
                      " machines failed: ", absl::StrJoin(counts, ", ", absl::PairFormatter(" ")),
                      "\n");
}

}  // namespace nimb::output
