// Validate decides whether a MachineConfig may be given to a machine: it
// applies every rule in a fixed order and returns all failed ones; an empty
// list means valid. It never stops early and never fails itself.
//
// Thread-safety: may run concurrently on different or on the same unchanged
// records; the compiled version pattern is shared read-only.
#ifndef NIMB_MACHINECONFIG_VALIDATE_H_
#define NIMB_MACHINECONFIG_VALIDATE_H_

#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "src/base/error.h"
#include "src/machineconfig/config.h"

namespace nimb::machineconfig {

// `config` may be null: one violation, empty field,
// "machine configuration is required".
std::vector<Violation> Validate(const MachineConfig* config);

// The single rules, exposed so that each can be tested on its own.
namespace validate_internal {

bool ValidDNSName(std::string_view name);
bool ValidInterfaceName(std::string_view name);
// Dotted-decimal IPv4, four fields of 0 to 255 without leading zeros.
bool ValidIPv4Address(std::string_view text);
// An IPv4 address, "/" and a length of 0 to 32 without leading zeros.
bool ValidIPv4Prefix(std::string_view text);
// An RFC 3986 URL reference with the scheme https and a non-empty host.
bool ValidAbsoluteHTTPSURL(std::string_view text);
bool ValidK3sVersion(std::string_view version);
bool ForbiddenSingleNodeK3sArgument(std::string_view argument);

// The CA certificate check on trimmed PEM text at the moment `now`; the
// error's message is the violation's description.
Error ValidateCACertificate(std::string_view certificate_pem, absl::Time now);
// The key pair check on trimmed PEM texts, same convention.
Error ValidateCAKeyPair(std::string_view certificate_pem, std::string_view key_pem);

}  // namespace validate_internal
}  // namespace nimb::machineconfig

#endif  // NIMB_MACHINECONFIG_VALIDATE_H_
