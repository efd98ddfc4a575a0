// The TLS identity of the daemon's network listeners.
//
// Operational mode: a server certificate issued at start from the
// configuration's issuing CA, valid for the machine's host name, localhost,
// 127.0.0.1 and the listen hosts; clients must present a certificate that
// one of the accepted CAs signed. Maintenance mode: a fresh self-signed
// certificate and no client authentication; clients pin its public key by
// the fingerprint. Both accept TLS 1.3 only.
//
// Thread-safety: pure function, apart from installing the process-wide
// TLS 1.3 policy once.
#ifndef NIMB_NIMBDSIM_SERVER_IDENTITY_H_
#define NIMB_NIMBDSIM_SERVER_IDENTITY_H_

#include <grpcpp/security/server_credentials.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "src/base/error.h"
#include "src/machineconfig/config.h"
#include "src/nimbdsim/options.h"

namespace nimb::nimbdsim {

struct ServerIdentity {
  std::shared_ptr<grpc::ServerCredentials> credentials = nullptr;
  std::string certificate_pem;  // the server's chain, leaf first
  // SPKI SHA-256 of the certificate, 64 hex digits; set in maintenance mode.
  std::string maintenance_fingerprint = {};
};

// The names a server certificate must carry for these listeners.
struct ServerNames {
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
};
ServerNames NamesFor(const std::string& hostname, const std::vector<ListenAddress>& listen);

Expected<ServerIdentity> MakeServerIdentity(const machineconfig::MachineConfig& config,
                                            bool maintenance,
                                            const std::vector<ListenAddress>& listen,
                                            absl::Time now);

}  // namespace nimb::nimbdsim

#endif  // NIMB_NIMBDSIM_SERVER_IDENTITY_H_
