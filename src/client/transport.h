// The transport security that every connection of a factory uses, chosen
// once from the factory options:
//   - plaintext when every target is a Unix socket;
//   - maintenance TLS (TLS 1.3, server chain and name not verified, no client
//     certificate, server key optionally pinned) when maintenance is set;
//   - operational mutual TLS (TLS 1.3, server verified against the context's
//     CA only, client certificate presented) otherwise.
//
// Thread-safety: TransportCredentials may be called from any thread; the
// returned credentials are shared by concurrent handshakes.
#ifndef NIMB_CLIENT_TRANSPORT_H_
#define NIMB_CLIENT_TRANSPORT_H_

#include <grpcpp/security/credentials.h>

#include <memory>
#include <string>

#include "src/base/error.h"
#include "src/client/factory_options.h"
#include "src/clientconfig/config.h"

namespace nimb::client {

struct Transport {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  // The name the server certificate must be valid for in operational mode;
  // empty means the host of the target. gRPC takes it as a channel argument.
  std::string server_name;
};

// Errors stop the command before any connection is opened.
Expected<Transport> TransportCredentials(const FactoryOptions& options);

// The checks mutual TLS makes of a context's credentials, as far as the
// context holds them: each value decodes, and once all three are there the
// CA holds a certificate and the key matches the certificate. The errors
// are the ones every command would stop with.
Error CheckMutualTlsCredentials(const clientconfig::Context& context);

}  // namespace nimb::client

#endif  // NIMB_CLIENT_TRANSPORT_H_
