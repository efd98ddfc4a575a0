// Target addresses of the client context turned into the target strings that
// gRPC channels are created for: "dns:///host:port" for network machines
// (port 50000 unless one is given) and "unix://path" for local sockets.
//
// Thread-safety: pure functions.
#ifndef NIMB_CLIENT_TARGET_H_
#define NIMB_CLIENT_TARGET_H_

#include <string>
#include <string_view>

#include "src/base/error.h"

namespace nimb::client {

// The port of the management API when a target names none.
inline constexpr char kDefaultPort[] = "50000";

// The gRPC target for a target address, or why the address is unusable.
Expected<std::string> NormalizeTarget(std::string_view target);

// The address a channel for a normalised target connects to. gRPC's
// resolver takes brackets only around IPv6 addresses, so a bracketed name
// or IPv4 address with a port ("dns:///[node1]:7000") loses its brackets;
// the normalised text stays the target's identity.
std::string ChannelTarget(std::string_view normalized);

// True if the address is a Unix-socket target ("unix://...").
bool IsUnixTarget(std::string_view target);

}  // namespace nimb::client

#endif  // NIMB_CLIENT_TARGET_H_
