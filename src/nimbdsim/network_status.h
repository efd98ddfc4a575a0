// The host's network state as the machine service reports it: interfaces
// with hardware address, link state and addresses (getifaddrs), the IPv4
// default gateway (/proc/net/route) and the DNS servers (/etc/resolv.conf).
//
// Thread-safety: pure functions and stateless reads; safe from any thread.
#ifndef NIMB_NIMBDSIM_NETWORK_STATUS_H_
#define NIMB_NIMBDSIM_NETWORK_STATUS_H_

#include <string>
#include <string_view>
#include <vector>

#include "machine/v1alpha1/machine.pb.h"

namespace nimb::nimbdsim {

machine::v1alpha1::NetworkStatus ReadNetworkStatus();

// The gateway of the IPv4 default route as dotted decimal; empty if none.
std::string ParseDefaultGateway(std::string_view proc_net_route);

// The addresses of the "nameserver" lines, in order.
std::vector<std::string> ParseNameservers(std::string_view resolv_conf);

}  // namespace nimb::nimbdsim

#endif  // NIMB_NIMBDSIM_NETWORK_STATUS_H_
