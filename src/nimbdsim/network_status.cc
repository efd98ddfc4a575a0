/*
 * Collects the host's network state on Linux into one NetworkStatus: interfaces and addresses from
 * getifaddrs, the default gateway from /proc/net/route and the name servers from /etc/resolv.conf.
 * ReadNetworkStatus does the reading, and the two parsers work on text alone, so they can be
 * called without the host's files. A source that cannot be read leaves its fields unset while the
 * others are still filled in.
 */
#include "src/nimbdsim/network_status.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <cstdint>
#include <map>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "google/protobuf/util/time_util.h"
#include "src/nimbdsim/host_metrics.h"

namespace nimb::nimbdsim {
namespace {

// Runs of blanks count as one separator. The views point into `line`, whose text must outlive
// them.
std::vector<absl::string_view> Fields(absl::string_view line) {
  return absl::StrSplit(line, absl::ByAnyChar(" \t"), absl::SkipEmpty());
}

int PrefixLength(const sockaddr* netmask, size_t size) {
  if (netmask == nullptr) return 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(
      netmask->sa_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(netmask)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(netmask)->sin6_addr));
  int bits = 0;
  for (size_t i = 0; i < size; ++i) bits += __builtin_popcount(bytes[i]);
  return bits;
}

// "address/prefix" for an IPv4 or IPv6 entry; empty for other families.
std::string AddressWithPrefix(const ifaddrs& entry) {
  char text[INET6_ADDRSTRLEN] = {};
  // ifa_addr must not be null here; ReadNetworkStatus skips such entries first.
  if (entry.ifa_addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry.ifa_addr)->sin_addr, text,
              sizeof text);
    return absl::StrCat(text, "/", PrefixLength(entry.ifa_netmask, 4));
  }
  if (entry.ifa_addr->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry.ifa_addr)->sin6_addr, text,
              sizeof text);
    return absl::StrCat(text, "/", PrefixLength(entry.ifa_netmask, 16));
  }
  return "";
}

// Empty for an interface without one: the kernel gives the loopback (and
// tunnels) an address of zeros, which a machine does not report.
std::string HardwareAddress(const sockaddr_ll& link) {
  std::vector<std::string> octets;
  // Starts true, so an address of length zero also yields the empty string.
  bool all_zero = true;
  for (int i = 0; i < link.sll_halen; ++i) {
    octets.push_back(absl::StrFormat("%02x", link.sll_addr[i]));
    all_zero = all_zero && link.sll_addr[i] == 0;
  }
  return all_zero ? "" : absl::StrJoin(octets, ":");
}

}  // namespace

// Returns the gateway of the first row whose destination and mask are both zero. The heading row
// drops out because its words are not hexadecimal, and a default route without a gateway is passed
// over. Metrics are not compared.
std::string ParseDefaultGateway(std::string_view proc_net_route) {
  for (absl::string_view line :
       absl::StrSplit(absl::string_view(proc_net_route.data(), proc_net_route.size()), '\n')) {
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...; addresses
    // in hexadecimal, in the kernel's (network) byte order.
    std::vector<absl::string_view> fields = Fields(line);
    uint32_t destination = 0, gateway = 0, mask = 0;
    if (fields.size() < 8 || !absl::SimpleHexAtoi(fields[1], &destination) ||
        !absl::SimpleHexAtoi(fields[2], &gateway) || !absl::SimpleHexAtoi(fields[7], &mask) ||
        destination != 0 || mask != 0 || gateway == 0) {
      continue;
    }
    // The parsed number goes in without htonl, as its bytes in memory are already in network
    // order: on a little-endian host 0100000A is stored as 0A 00 00 01, which prints as 10.0.0.1.
    in_addr address{.s_addr = gateway};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
  }
  return "";
}

std::vector<std::string> ParseNameservers(std::string_view resolv_conf) {
  std::vector<std::string> servers;
  for (absl::string_view line :
       absl::StrSplit(absl::string_view(resolv_conf.data(), resolv_conf.size()), '\n')) {
    std::vector<absl::string_view> fields = Fields(line);
    // The keyword must be the whole first field, so commented-out lines do not match. File order
    // and duplicates are kept.
    if (fields.size() >= 2 && fields[0] == "nameserver") servers.emplace_back(fields[1]);
  }
  return servers;
}

machine::v1alpha1::NetworkStatus ReadNetworkStatus() {
  machine::v1alpha1::NetworkStatus status;
  *status.mutable_observed_at() = google::protobuf::util::TimeUtil::GetCurrentTime();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    // getifaddrs lists one entry per address; interfaces keep the order in
    // which they first appear.
    std::map<std::string, machine::v1alpha1::NetworkInterfaceStatus*> by_name;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      // Later entries of the same name find the message made for the first. The pointers stay
      // valid as interfaces are added, because a repeated message field allocates its elements
      // separately.
      auto [it, added] = by_name.try_emplace(entry->ifa_name, nullptr);
      if (added) {
        it->second = status.add_interfaces();
        it->second->set_name(entry->ifa_name);
        // IFF_UP says the interface is enabled, IFF_RUNNING that it is operational; the link
        // counts as up only with both.
        it->second->set_link_up((entry->ifa_flags & IFF_UP) && (entry->ifa_flags & IFF_RUNNING));
      }
      // Checked after the interface is added, so one without an address is still listed.
      if (entry->ifa_addr == nullptr) continue;
      if (entry->ifa_addr->sa_family == AF_PACKET) {
        it->second->set_hardware_address(
            HardwareAddress(*reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr)));
      } else if (std::string address = AddressWithPrefix(*entry); !address.empty()) {
        it->second->add_addresses(address);
      }
    }
    freeifaddrs(list);
  }
  if (auto route = ReadWholeFile("/proc/net/route")) {
    status.set_default_gateway(ParseDefaultGateway(*route));
  }
  if (auto resolv = ReadWholeFile("/etc/resolv.conf")) {
    for (std::string& server : ParseNameservers(*resolv)) status.add_dns_servers(server);
  }
  return status;
}

}  // namespace nimb::nimbdsim
