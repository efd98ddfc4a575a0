/*
 * Table tests for the two steps from a user's address to a channel address. NormalizeTarget is
 * checked for its result or its exact error text, ChannelTarget for the brackets it drops or
 * keeps. The expected strings also pin down how malformed input is treated.
 */
#include "src/client/target.h"

#include <gtest/gtest.h>

namespace nimb::client {
namespace {

struct TargetCase {
  std::string input;
  std::string want;  // the gRPC target, or the error text
  bool ok;
};

TEST(NormalizeTargetTest, Table) {
  const TargetCase cases[] = {
      {"10.0.0.5", "dns:///10.0.0.5:50000", true},
      {"  node1:7000\t", "dns:///node1:7000", true},
      {"node1:", "dns:///node1:", true},
      {"node1:http", "dns:///node1:http", true},
      {"fd00::5", "dns:///[fd00::5]:50000", true},
      {"[fd00::5]", "dns:///[fd00::5]:50000", true},
      {"[fd00::5]:7000", "dns:///[fd00::5]:7000", true},
      {"[node1]", "dns:///node1:50000", true},
      {"[[node1]]", "dns:///node1:50000", true},
      {"a[b:7000", "dns:///[a[b:7000]:50000", true},
      {"[a]b:7000", "dns:///[a]b:7000]:50000", true},
      {"unix:///tmp/api.sock", "unix:///tmp/api.sock", true},
      {" unix:///tmp/api.sock ", "unix:///tmp/api.sock", true},
      {"unix:///", "unix:///", true},
      {"unix://host/path", "unix://host/path", true},
      {"unix:///tmp/a%20b.sock", "unix:///tmp/a%20b.sock", true},
      {"unix://api.sock", "invalid Unix target \"unix://api.sock\"", false},
      {"unix://", "invalid Unix target \"unix://\"", false},
      {"unix://host?x/y", "invalid Unix target \"unix://host?x/y\"", false},
      {"unix:///tmp/%zz", "invalid Unix target \"unix:///tmp/%zz\"", false},
      {"unix:///tmp/a\x01", "invalid Unix target \"unix:///tmp/a\\x01\"", false},
      {"unix://a b/x", "invalid Unix target \"unix://a b/x\"", false},
      {"unix://host:port/x", "invalid Unix target \"unix://host:port/x\"", false},
      {"unix://[::1/x", "invalid Unix target \"unix://[::1/x\"", false},
      {"UNIX:///tmp/api.sock", "unsupported client target scheme in \"UNIX:///tmp/api.sock\"",
       false},
      {"tcp://node1", "unsupported client target scheme in \"tcp://node1\"", false},
      {"node1://x", "unsupported client target scheme in \"node1://x\"", false},
      {":7000", "client target \":7000\" has no host", false},
      {"[]", "client target \":50000\" has no host", false},
      {"[]:7000", "client target \"[]:7000\" has no host", false},
      {"", "client target is empty", false},
      {" \t\n", "client target is empty", false},
  };
  for (const TargetCase& c : cases) {
    Expected<std::string> got = NormalizeTarget(c.input);
    if (c.ok) {
      // Stops the test here, since reading the value below needs a successful result. The error is
      // evaluated just when the assertion fails.
      ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.input;
    } else {
      ASSERT_FALSE(got.has_value()) << c.input << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.want) << c.input;
    }
  }
}

TEST(ChannelTargetTest, BracketsKeptOnlyAroundIpv6) {
  const std::pair<std::string, std::string> cases[] = {
      {"dns:///[127.0.0.1]:7000", "dns:///127.0.0.1:7000"},
      {"dns:///[node1]:7000", "dns:///node1:7000"},
      {"dns:///[fd00::5]:7000", "dns:///[fd00::5]:7000"},
      {"dns:///node1:50000", "dns:///node1:50000"},
      {"unix:///tmp/[x]:1", "unix:///tmp/[x]:1"},
  };
  for (const auto& [normalized, channel] : cases) {
    EXPECT_EQ(ChannelTarget(normalized), channel) << normalized;
  }
}

}  // namespace
}  // namespace nimb::client
