#include "src/nimbdsim/options.h"

#include <gtest/gtest.h>

namespace nimb::nimbdsim {
namespace {

TEST(ParseListenAddress, AcceptsHostPortBracketedIPv6AndUnixSockets) {
  struct Case {
    std::string text;
    std::string host;
    bool unix_socket;
  };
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
    ASSERT_FALSE(address) << c.text;
    EXPECT_EQ(address.error().message(), c.message);
  }
}

TEST(ParseStatusCode, TakesNumbersCanonicalAndDisplayNames) {
  struct Case {
    std::string text;
    int code;
  };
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
  for (std::string bad : {"0", "OK", "17", "-1", "", "Unavailabl"}) {
    EXPECT_FALSE(ParseStatusCode(bad)) << bad;
  }
}

TEST(ParseFailRule, NamesAMethodOfTheServedServices) {
  for (std::string method : {"GetStatus", "WatchStatus", "GetK3sStatus", "GetKubeconfig", "Logs"}) {
    Expected<std::pair<std::string, int>> rule = ParseFailRule(method + "=UNAVAILABLE");
    ASSERT_TRUE(rule) << method;
    EXPECT_EQ(rule->first, method);
    EXPECT_EQ(rule->second, 14);
  }
  Expected<std::pair<std::string, int>> unknown = ParseFailRule("GetStatuses=14");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("unknown method \"GetStatuses\""), std::string::npos);
  EXPECT_FALSE(ParseFailRule("GetStatus"));
  EXPECT_FALSE(ParseFailRule("GetStatus=Nope"));
}

}  // namespace
}  // namespace nimb::nimbdsim
