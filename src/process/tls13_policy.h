// RequireTls13 makes every TLS context that OpenSSL creates afterwards in this
// process refuse protocol versions below TLS 1.3. gRPC's TLS credentials
// offer no setting for the minimum version, but their TLS contexts apply
// OpenSSL's process-wide "system_default" TLS settings, so the policy is
// installed there. The system's own TLS settings are kept; only the allowed
// protocol versions are replaced. A server in this process also sends no
// session tickets, which no client of these servers uses.
//
// Thread-safety: safe to call from any thread; the policy is installed once,
// and later calls return the first call's result. Must run before the first
// TLS channel is created, since existing TLS contexts keep their settings.
#ifndef NIMB_PROCESS_TLS13_POLICY_H_
#define NIMB_PROCESS_TLS13_POLICY_H_

#include <openssl/conf.h>

#include <string>

#include "src/base/error.h"

namespace nimb::process {

Error RequireTls13();

namespace internal {

// The application name under which the policy configuration is loaded.
inline constexpr char kTls13PolicyAppName[] = "nimb_openssl_init";

// The OpenSSL configuration text that RequireTls13 loads: the "ssl_conf"
// lists of `system_config` (may be null), with TLS 1.3 as the only protocol
// in "system_default".
std::string Tls13PolicyConfig(const CONF* system_config);

}  // namespace internal
}  // namespace nimb::process

#endif  // NIMB_PROCESS_TLS13_POLICY_H_
