// The hint after a command's final error, for errors made by the code that
// makes them in a run: the client configuration's loading and context
// selection, the command tree's parser, and the remote calls' statuses.
#include "src/cli/hints.h"

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include <sstream>

#include "src/base/context.h"
#include "src/base/rpc_status.h"
#include "src/client/client_certificate.h"
#include "src/clientconfig/config.h"
#include "src/clientconfig/file.h"
#include "src/commandtree/command.h"
#include "src/testing/temp_dir.h"

namespace nimb::cli {
namespace {

// The parser's error for `args` on a tree with "status", "stop" and
// "gen config".
Error ParseError(const std::vector<std::string>& args) {
  // The actions return no error, so an error that comes back for these two commands stems from
  // parsing. "gen" has a subcommand of its own, which lets the cases check that suggestions come
  // from the level where the word was mistyped.
  commandtree::Command root("nimbctl", "Manage nimb machines");
  root.AddCommand("status", "Show status").SetAction([](const auto&) { return Error(); });
  root.AddCommand("stop", "Stop").SetAction([](const auto&) { return Error(); });
  root.AddCommand("gen", "Generate").AddCommand("config", "Generate a configuration");
  std::istringstream in;
  std::ostringstream out, err;
  // What the parser prints goes to local streams and is dropped; the cases look only at the
  // returned error.
  return root.Execute(args, in, out, err);
}

// The error of selecting `selected`, or the current context when empty,
// from a file with the contexts `names` and none current.
Error ResolveError(const std::vector<std::string>& names, const std::string& selected) {
  // The names may come in any order: the expected hints list "alpha, beta" even where a case
  // passes beta first.
  clientconfig::Config config;
  for (const std::string& name : names) config.contexts[name].endpoints = {"10.0.0.1"};
  std::vector<std::string> contexts;
  // An empty `selected` must leave the list empty. Pushing it would ask for a context with an
  // empty name instead of the current one.
  if (!selected.empty()) contexts.push_back(selected);
  // Takes the error without checking for success, so each use has to be a selection that fails.
  return clientconfig::ResolveContexts(&config, {.contexts = contexts}).error();
}

// Puts the cause one level below the top, so a case passes only if Hint searches the chain and not
// just the outermost error.
Error FromTarget(const std::string& target, const Error& cause) {
  return Error::Wrap(target, cause);
}

// One table for all hints, because their order matters as much as their texts: a new hint can take
// over a case that belonged to another.
TEST(HintTest, ForEachDeadEndAndNothingElse) {
  testing::TempDir dir("nimbctl-hints");
  // An unclosed list makes a file that exists but does not parse, in contrast to the path
  // "missing", which is never created and earns the hint on creating one.
  testing::WriteFileText(dir.Path("broken"), "contexts: [\n");
  const Error deadline = FromTarget(
      "10.0.0.2", RpcError(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded"));
  // The phrase that counts sits at the end of a long handshake message, as a substring; the code
  // must be UNAVAILABLE as well. A later case has the phrase with INVALID_ARGUMENT and expects no
  // hint.
  const Error untrusted = FromTarget(
      "10.0.0.3",
      RpcError(grpc::StatusCode::UNAVAILABLE,
               "failed to connect to all addresses; last error: UNKNOWN: ipv4:10.0.0.3:50000: "
               "Ssl handshake failed (TSI_PROTOCOL_FAILURE): SSL_ERROR_SSL: error:0A000086:SSL "
               "routines::certificate verify failed"));
  // Has the same code as `untrusted` but neither of the phrases looked for, so it yields no hint.
  // In joined errors it serves as a first part that the search must pass over.
  const Error refused = FromTarget("10.0.0.4", RpcError(grpc::StatusCode::UNAVAILABLE,
                                                        "failed to connect to all addresses; "
                                                        "last error: connection refused"));
  // Valid for the first hour of 1970 only, so it is long expired at the current time. The context
  // name "prod" given here is what the renewal hint must repeat.
  const Error out_of_date = client::CheckValidity(
      "prod", {.not_before = absl::UnixEpoch(), .not_after = absl::UnixEpoch() + absl::Hours(1)},
      absl::Now());
  const std::string kTimeout = "hint: raise --timeout for slow machines";
  const std::string kCertificate =
      "hint: the context's CA is not the one that signed the machine's certificate";
  // For commands, the limit is two edits: "stauts" becomes "status" by two substitutions, and
  // "sta" matches as its beginning, whereas "reboot" is at least five edits from each command. In
  // joined errors the kind of hint decides, not the position: with `deadline` before `untrusted`
  // the certificate hint still wins, because Hint searches the whole chain for one kind before
  // trying the next.
  struct Case {
    std::string name;
    Error err;
    // nullopt states that no hint may appear, which is checked as strictly as a text.
    std::optional<std::string> hint;
  } cases[] = {
      {"missing client configuration", clientconfig::LoadFile(dir.Path("missing")).error(),
       "hint: create one with \"nimbctl gen config\" and \"nimbctl config merge\""},
      {"client configuration that does not load",
       clientconfig::LoadFile(dir.Path("broken")).error(), std::nullopt},
      {"unknown context", ResolveError({"beta", "alpha"}, "gamma"),
       "hint: the contexts are: alpha, beta"},
      {"unknown context in a list", ResolveError({"alpha", "beta"}, "alpha,gama"),
       "hint: the contexts are: alpha, beta"},
      {"unknown context of a file without any", ResolveError({}, "alpha"),
       "hint: there are no contexts yet; add one with \"nimbctl config merge\""},
      {"no current context, as after removing it", ResolveError({"beta", "alpha"}, ""),
       "hint: select one with \"nimbctl config use-context NAME\" or --context; the contexts "
       "are: alpha, beta"},
      {"mistyped command", ParseError({"stauts"}), "hint: did you mean \"status\"?"},
      {"begun command", ParseError({"sta"}), "hint: did you mean \"status\"?"},
      {"mistyped subcommand", ParseError({"gen", "cnofig"}), "hint: did you mean \"config\"?"},
      {"word like no command", ParseError({"reboot"}), std::nullopt},
      {"argument to a command without commands", ParseError({"status", "stats"}), std::nullopt},
      {"unknown flag", ParseError({"status", "--stauts"}), std::nullopt},
      {"deadline of a target", Join({refused, deadline}), kTimeout},
      {"machine not back within --wait-timeout, beside a deadline of a call",
       Join({deadline,
             FromTarget("10.0.0.5", RpcError(grpc::StatusCode::DEADLINE_EXCEEDED,
                                             "not back in RUNNING and ready within 1.5s"))}),
       "hint: raise --wait-timeout for slow machines"},
      {"deadline of the command's context", Error::Wrap("watch", ErrDeadlineExceeded()), kTimeout},
      {"interrupt", FromTarget("10.0.0.2", ErrCanceled()), std::nullopt},
      {"certificate that does not verify", untrusted, kCertificate},
      {"certificate before deadline", Join({deadline, untrusted}), kCertificate},
      {"connection refused", refused, std::nullopt},
      {"connection closed in the handshake",
       FromTarget("10.0.0.6", RpcError(grpc::StatusCode::UNAVAILABLE, "Socket closed")),
       "hint: a machine that refuses the client certificate closes the connection: one of "
       "another cluster's CA, out of date, or a clock far off on either side; see \"nimbctl "
       "config certs\""},
      {"client certificate out of date, of one context among several",
       Join({refused, FromTarget("prod/10.0.0.5", out_of_date)}),
       "hint: renew it with \"nimbctl config renew --from machine.yaml --context prod\""},
      {"verification text in another code",
       RpcError(grpc::StatusCode::INVALID_ARGUMENT, "certificate verify failed"), std::nullopt},
      {"any other error", Error::New("context deadline exceeded"), std::nullopt},
      {"no error", Error(), std::nullopt},
  };
  for (const Case& c : cases) {
    // EXPECT lets the remaining cases run after a mismatch, and the name and message tell which
    // row failed.
    EXPECT_EQ(Hint(c.err), c.hint) << c.name << ": " << c.err.message();
  }
}

}  // namespace
}  // namespace nimb::cli
