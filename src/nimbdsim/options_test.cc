/*
 * Checks the option parsers one by one and then the whole command, by running it with argument
 * lists and capturing the Options it would start with. The parser tests go through tables of
 * accepted and refused texts. The command tests use the Parse helper, which replaces the daemon
 * with a callback that copies the options, so nothing is bound or served. Refusal messages are
 * mostly compared in full, which makes their wording part of what is tested.
 */
#include "src/nimbdsim/options.h"

#include <gtest/gtest.h>

#include <sstream>

namespace nimb::nimbdsim {
namespace {

TEST(ParseListenAddress, AcceptsHostPortBracketedIPv6AndUnixSockets) {
  struct Case {
    std::string text;
    std::string host;
    bool unix_socket;
  };
  // The bracketed case shows the difference between the fields: grpc_address must equal the input,
  // while host loses its brackets. Port 0 is accepted as well.
  for (const Case& c : std::vector<Case>{{"127.0.0.1:50000", "127.0.0.1", false},
                                         {"localhost:0", "localhost", false},
                                         {"[::1]:7000", "::1", false},
                                         {"unix:///run/nimbd/api.sock", "", true}}) {
    SCOPED_TRACE(c.text);
    Expected<ListenAddress> address = ParseListenAddress(c.text);
    ASSERT_TRUE(address) << address.error().message();
    EXPECT_EQ(address->grpc_address, c.text);
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->unix_socket, c.unix_socket);
  }
}

TEST(ParseListenAddress, RefusesWhatCannotBeBound) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Each text breaks one rule, and the exact message proves which check caught it. node:65536 is
  // one above the limit, and node:http has a port that is not numeric.
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1", "invalid listen address \"127.0.0.1\": want host:port"},
           {":50000", "invalid listen address \":50000\": the host is empty"},
           {"node:http",
            "invalid listen address \"node:http\": the port must be a number from 0 to 65535"},
           {"node:65536",
            "invalid listen address \"node:65536\": the port must be a number from 0 to 65535"},
           {"::1:7000", "invalid listen address \"::1:7000\": write an IPv6 host in brackets"},
           {"unix://api.sock",
            "invalid listen address \"unix://api.sock\": a Unix socket needs an absolute path"},
           {"tcp://node:1",
            "invalid listen address \"tcp://node:1\": only unix:// may carry a scheme"}}) {
    Expected<ListenAddress> address = ParseListenAddress(c.text);
    // Stops before error() is read, which would have no meaning for an address that was accepted.
    ASSERT_FALSE(address) << c.text;
    EXPECT_EQ(address.error().message(), c.message);
  }
}

TEST(ParseStatusCode, TakesNumbersCanonicalAndDisplayNames) {
  struct Case {
    std::string text;
    int code;
  };
  // Both spellings of code 1 are listed because they differ by a letter, not just by case and
  // underscore, and so need the parser's special handling.
  for (const Case& c : std::vector<Case>{{"14", 14},
                                         {"UNAVAILABLE", 14},
                                         {"Unavailable", 14},
                                         {"DEADLINE_EXCEEDED", 4},
                                         {"DeadlineExceeded", 4},
                                         {"CANCELLED", 1},
                                         {"Canceled", 1},
                                         {"1", 1},
                                         {"16", 16}}) {
    Expected<int> code = ParseStatusCode(c.text);
    ASSERT_TRUE(code) << c.text;
    EXPECT_EQ(*code, c.code) << c.text;
  }
  // 0 and 17 lie just outside the range, OK names the code that is no failure, and Unavailabl
  // shows that a prefix of a name is not enough.
  for (std::string bad : {"0", "OK", "17", "-1", "", "Unavailabl"}) {
    EXPECT_FALSE(ParseStatusCode(bad)) << bad;
  }
}

TEST(ParseFailRule, NamesAMethodOfTheServedServices) {
  // The names come from all three services, so a service whose schema lookup failed would show up
  // here as an unknown method.
  for (std::string method : {"GetStatus", "WatchStatus", "GetK3sStatus", "GetKubeconfig", "Logs"}) {
    Expected<std::pair<std::string, int>> rule = ParseFailRule(method + "=UNAVAILABLE");
    ASSERT_TRUE(rule) << method;
    EXPECT_EQ(rule->first, method);
    EXPECT_EQ(rule->second, 14);
  }
  // Starts with the real name GetStatus, so a prefix match would wrongly accept it.
  Expected<std::pair<std::string, int>> unknown = ParseFailRule("GetStatuses=14");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("unknown method \"GetStatuses\""), std::string::npos);
  // The first rule has no equals sign; the second has a valid method but a code that does not
  // exist.
  EXPECT_FALSE(ParseFailRule("GetStatus"));
  EXPECT_FALSE(ParseFailRule("GetStatus=Nope"));
}

// Runs nimbd-sim's command on `args`; the options it would run with, or the
// error it refuses them with.
Expected<Options> Parse(const std::vector<std::string>& args) {
  Options parsed;
  // The callback writes to the local by reference, which works because Execute runs it before
  // Parse returns. It is not called when a check fails.
  std::unique_ptr<commandtree::Command> command = NewCommand([&parsed](const Options& options) {
    parsed = options;
    return Error();
  });
  std::istringstream in;
  std::ostringstream out, err;
  // An Error converts to true when it holds a failure, so this branch is the refusal path.
  if (Error e = command->Execute(args, in, out, err)) return Unexpected(e);
  return parsed;
}

TEST(NewCommand, ChecksEveryOptionIntoOptions) {
  // The dash is only recorded as the path: turning flags into options does not read the
  // configuration, so the empty input stream is enough.
  Expected<Options> defaults = Parse({"--config", "-"});
  ASSERT_TRUE(defaults) << defaults.error().message();
  EXPECT_EQ(defaults->config_path, "-");
  // Must be fatal, as the next check indexes the first element.
  ASSERT_EQ(defaults->listen.size(), 1u);
  EXPECT_EQ(defaults->listen[0].grpc_address, kDefaultListenAddress);
  EXPECT_FALSE(defaults->maintenance);
  EXPECT_EQ(defaults->state_dir, "");
  EXPECT_EQ(defaults->latency, absl::ZeroDuration());
  EXPECT_TRUE(defaults->failures.empty());

  // Mixes the --flag=value and --flag value forms, and repeats --listen and --fail to show that
  // repeated values add up instead of replacing each other.
  Expected<Options> all = Parse({"--config=m.yaml", "--listen", "[::1]:0", "--listen",
                                 "unix:///run/a.sock", "--maintenance", "--state-dir", "/s",
                                 "--latency", "20ms", "--fail", "Logs=14", "--fail=GetStatus=4"});
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->config_path, "m.yaml");
  ASSERT_EQ(all->listen.size(), 2u);
  EXPECT_EQ(all->listen[1].grpc_address, "unix:///run/a.sock");
  EXPECT_TRUE(all->maintenance);
  EXPECT_EQ(all->state_dir, "/s");
  EXPECT_EQ(all->latency, absl::Milliseconds(20));
  EXPECT_EQ(all->failures, (std::map<std::string, int>{{"Logs", 14}, {"GetStatus", 4}}));
}

TEST(NewCommand, RefusesOptionsInTheirOwnWords) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Apart from the first, which lacks --config, each case has one mistake, since only the first
  // error found is reported. Missing or unknown flags and stray arguments are refused by the
  // command itself, the other values by the option parsers.
  for (const Case& c : std::vector<Case>{
           {{}, "required flag(s) \"config\" not set"},
           {{"--config", "-", "--latency", "soon"},
            "invalid latency \"soon\": want a duration such as 20ms or 1s"},
           {{"--config", "-", "--latency", "-1s"},
            "invalid latency \"-1s\": want a duration such as 20ms or 1s"},
           // A listen address is never split at a comma, nor dropped when
           // empty.
           {{"--config", "-", "--listen", "a:1,b:2"},
            "invalid listen address \"a:1,b:2\": write an IPv6 host in brackets"},
           {{"--config", "-", "--listen="}, "invalid listen address \"\": want host:port"},
           {{"--config", "-", "--log-rate", "fast"},
            "invalid log rate \"fast\": want entries per second such as 100/s"},
           {{"--config", "-", "--log-rate", "1000000/s"},
            "invalid log rate \"1000000/s\": want 0/s to 100000/s"},
           {{"--config", "-", "--log-rate", "-1/s"},
            "invalid log rate \"-1/s\": want 0/s to 100000/s"},
           {{"--config", "-", "--fail", "GetStatus"},
            "invalid failure rule \"GetStatus\": want METHOD=CODE"},
           {{"--config", "-", "--unknown"}, "unknown flag: --unknown"},
           {{"--config", "-", "extra"}, "unknown command \"extra\" for \"nimbd-sim\""},
       }) {
    // The error must come out of Execute unchanged, with no prefix added on the way, for the
    // comparison below to hold.
    Expected<Options> options = Parse(c.args);
    ASSERT_FALSE(options) << c.message;
    EXPECT_EQ(options.error().message(), c.message);
  }
}

}  // namespace
}  // namespace nimb::nimbdsim
