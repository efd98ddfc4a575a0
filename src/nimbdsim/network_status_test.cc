/*
 * Feeds fixed file text to the two parsers and compares the results exactly, then runs the live
 * reader on the host and checks its loopback entry.
 */
#include "src/nimbdsim/network_status.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace nimb::nimbdsim {
namespace {

TEST(ParseDefaultGateway, TakesTheGatewayOfTheDefaultRoute) {
  // The table holds the gateway in hex with the lowest byte first: 0100A8C0 read backwards is C0
  // A8 00 01, or 192.168.0.1. The subnet route stands first, so taking the first row would fail.
  EXPECT_EQ(
      ParseDefaultGateway(
          "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
          "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
          "eth0\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"),
      "192.168.0.1");
  EXPECT_EQ(ParseDefaultGateway("Iface\tDestination\tGateway\n"
                                "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"),
            "");
}

TEST(ParseNameservers, ListsNameserverLinesInOrder) {
  EXPECT_EQ(ParseNameservers("# comment\nsearch example\nnameserver 10.0.0.2\n"
                             "nameserver   10.0.0.3\noptions ndots:1\n"),
            (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
}

TEST(ReadNetworkStatus, ListsTheLoopbackInterfaceWithItsAddressAndNoHardwareAddress) {
  machine::v1alpha1::NetworkStatus status = ReadNetworkStatus();
  auto lo = std::find_if(status.interfaces().begin(), status.interfaces().end(),
                         [](const auto& i) { return i.name() == "lo"; });
  // The iterator is dereferenced below, so a host without lo has to end the test here.
  ASSERT_NE(lo, status.interfaces().end());
  EXPECT_TRUE(lo->link_up());
  EXPECT_EQ(lo->hardware_address(), "");
  EXPECT_NE(std::find(lo->addresses().begin(), lo->addresses().end(), "127.0.0.1/8"),
            lo->addresses().end());
}

}  // namespace
}  // namespace nimb::nimbdsim
