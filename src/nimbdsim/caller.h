// Who made a call, as the daemon's log names them: the subject of the
// client certificate the caller presented (its common name and, in
// parentheses, its organizations, which are the caller's groups), then the
// peer address; the peer address alone for a caller without a certificate
// (maintenance mode, a Unix socket).
//
// Thread-safety: pure function over the call's context.
#ifndef NIMB_NIMBDSIM_CALLER_H_
#define NIMB_NIMBDSIM_CALLER_H_

#include <grpcpp/server_context.h>

#include <string>

namespace nimb::nimbdsim {

// "alice (nimb:admin) ipv4:127.0.0.1:5000", or "ipv4:127.0.0.1:5000".
std::string Caller(const grpc::ServerContextBase& context);

}  // namespace nimb::nimbdsim

#endif  // NIMB_NIMBDSIM_CALLER_H_
