// FactoryOptions are the settings of a connection factory: the resolved
// client context with its targets and credentials, the per-request timeout
// and the choice of maintenance TLS.
//
// Thread-safety: a plain value.
#ifndef NIMB_CLIENT_FACTORY_OPTIONS_H_
#define NIMB_CLIENT_FACTORY_OPTIONS_H_

#include <string>

#include "absl/time/time.h"
#include "src/clientconfig/config.h"

namespace nimb::client {

// The request timeout that a zero Timeout stands for.
inline constexpr absl::Duration kDefaultRequestTimeout = absl::Seconds(30);

struct FactoryOptions {
  clientconfig::ResolvedContext context;
  // Deadline of each request, counted from its start; zero means
  // kDefaultRequestTimeout, negative is refused.
  absl::Duration timeout = absl::ZeroDuration();
  // TLS without CA authentication, for machines without an operational
  // configuration; the server key is checked only against `fingerprint`.
  bool maintenance = false;
  // SHA-256 of the server's SubjectPublicKeyInfo as 64 hex digits; optional.
  std::string fingerprint = {};
};

}  // namespace nimb::client

#endif  // NIMB_CLIENT_FACTORY_OPTIONS_H_
