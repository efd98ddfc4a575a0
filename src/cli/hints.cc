#include "src/cli/hints.h"

#include <grpcpp/support/status.h>

#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "src/base/context.h"
#include "src/base/rpc_status.h"
#include "src/base/text.h"
#include "src/client/client_certificate.h"
#include "src/clientconfig/config.h"
#include "src/clientconfig/file.h"
#include "src/commandtree/command.h"
#include "src/runner/rollout.h"

namespace nimb::cli {
namespace {

// The first error of the chain, depth-first from `err` itself, for which
// `hint` has a line. As<T>() stops at the first payload of a type, but in a
// joined error of many targets a later part may be the one to explain.
std::optional<std::string> FirstInChain(
    const Error& err, const std::function<std::optional<std::string>(const Error&)>& hint) {
  if (!err) return std::nullopt;
  if (std::optional<std::string> line = hint(err)) return line;
  for (const Error& cause : err.causes()) {
    if (std::optional<std::string> line = FirstInChain(cause, hint)) return line;
  }
  return std::nullopt;
}

// The number of single-byte insertions, deletions and substitutions that
// turn `a` into `b`. Neither Abseil nor the parser offers one.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The command that `word` most likely meant: one it begins, else the
// nearest within two edits; the first in the given order on a tie.
std::optional<std::string> ClosestCommand(const commandtree::UnknownCommand& unknown) {
  std::optional<std::string> closest;
  size_t best = 3;
  for (const std::string& command : unknown.commands) {
    size_t distance = !unknown.word.empty() && command.starts_with(unknown.word)
                          ? 0
                          : EditDistance(unknown.word, command);
    if (distance < best) {
      best = distance;
      closest = command;
    }
  }
  return closest;
}

std::optional<std::string> UnknownCommandHint(const Error& err) {
  const auto* unknown = err.Payload<commandtree::UnknownCommand>();
  if (unknown == nullptr) return std::nullopt;
  std::optional<std::string> closest = ClosestCommand(*unknown);
  if (!closest) return std::nullopt;
  return absl::StrCat("hint: did you mean ", Quote(*closest), "?");
}

std::optional<std::string> MissingConfigHint(const Error& err) {
  if (err.Payload<clientconfig::MissingFile>() == nullptr) return std::nullopt;
  return "hint: create one with \"nimbctl gen config\" and \"nimbctl config merge\"";
}

constexpr std::string_view kNoContextsYet =
    "hint: there are no contexts yet; add one with \"nimbctl config merge\"";

std::optional<std::string> UnknownContextHint(const Error& err) {
  const auto* unknown = err.Payload<clientconfig::UnknownContext>();
  if (unknown == nullptr) return std::nullopt;
  if (unknown->known.empty()) return std::string(kNoContextsYet);
  return absl::StrCat("hint: the contexts are: ", absl::StrJoin(unknown->known, ", "));
}

std::optional<std::string> NoCurrentContextHint(const Error& err) {
  const auto* none = err.Payload<clientconfig::NoCurrentContext>();
  if (none == nullptr) return std::nullopt;
  if (none->known.empty()) return std::string(kNoContextsYet);
  return absl::StrCat("hint: select one with \"nimbctl config use-context NAME\" or --context; ",
                      "the contexts are: ", absl::StrJoin(none->known, ", "));
}

std::optional<std::string> RenewalHint(const Error& err) {
  const auto* out_of_date = err.Payload<client::ClientCertificateOutOfDate>();
  if (out_of_date == nullptr) return std::nullopt;
  return absl::StrCat("hint: renew it with \"nimbctl config renew --from machine.yaml --context ",
                      out_of_date->context, "\"");
}

// gRPC reports a failed handshake only as text: the TLS library's reason
// for a chain that does not verify is "certificate verify failed".
std::optional<std::string> CertificateHint(const Error& err) {
  const RpcStatus* status = err.Payload<RpcStatus>();
  if (status == nullptr || status->code != grpc::StatusCode::UNAVAILABLE ||
      !absl::StrContains(absl::AsciiStrToLower(status->message), "certificate verify failed")) {
    return std::nullopt;
  }
  return "hint: the context's CA is not the one that signed the machine's certificate";
}

// A machine that refuses the client's certificate closes the connection
// in the handshake, and gRPC says no more than that the socket closed.
std::optional<std::string> ClosedConnectionHint(const Error& err) {
  const RpcStatus* status = err.Payload<RpcStatus>();
  if (status == nullptr || status->code != grpc::StatusCode::UNAVAILABLE ||
      !absl::StrContains(status->message, "Socket closed")) {
    return std::nullopt;
  }
  return "hint: a machine that refuses the client certificate closes the connection: one of "
         "another cluster's CA, out of date, or a clock far off on either side; see \"nimbctl "
         "config certs\"";
}

// Checked before DeadlineHint: a machine not back in time is a deadline
// too, but --timeout does not bound the wait for it.
std::optional<std::string> WaitTimeoutHint(const Error& err) {
  const RpcStatus* status = err.Payload<RpcStatus>();
  if (status == nullptr || status->code != grpc::StatusCode::DEADLINE_EXCEEDED ||
      !absl::StartsWith(status->message, runner::kNotBackWithin)) {
    return std::nullopt;
  }
  return "hint: raise --wait-timeout for slow machines";
}

std::optional<std::string> DeadlineHint(const Error& err) {
  const RpcStatus* status = err.Payload<RpcStatus>();
  bool deadline = (status != nullptr && status->code == grpc::StatusCode::DEADLINE_EXCEEDED) ||
                  err.Is(ErrDeadlineExceeded());
  if (!deadline) return std::nullopt;
  return "hint: raise --timeout for slow machines";
}

}  // namespace

std::optional<std::string> Hint(const Error& err) {
  for (const auto& hint :
       {UnknownCommandHint, MissingConfigHint, UnknownContextHint, NoCurrentContextHint,
        RenewalHint, CertificateHint, ClosedConnectionHint, WaitTimeoutHint, DeadlineHint}) {
    if (std::optional<std::string> line = FirstInChain(err, hint)) return line;
  }
  return std::nullopt;
}

}  // namespace nimb::cli
