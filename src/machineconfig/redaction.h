// The secrets of a machine configuration and the marker a machine shows in
// their place when it gives its configuration back, so that a document
// saved from a machine is recognised: it can be compared with a machine's
// configuration, but never applied.
//
// Thread-safety: pure functions over values the caller owns.
#ifndef NIMB_MACHINECONFIG_REDACTION_H_
#define NIMB_MACHINECONFIG_REDACTION_H_

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "src/machineconfig/config.h"

namespace nimb::machineconfig {

// What a redacted secret reads as.
inline constexpr std::string_view kRedactedSecret = "REDACTED";

// One secret: its path as violations name it, and its value in a document.
struct SecretField {
  std::string_view path;
  std::string* value;
};

// The issuing CA's private key, the cluster token and the k3s token.
std::array<SecretField, 3> SecretFields(MachineConfig& config);

// The configuration with every secret that is set replaced by the marker:
// what a machine gives back over the API, and what a support archive keeps.
MachineConfig Redacted(MachineConfig config);

// Whether any secret of `config` is exactly the marker.
bool HoldsRedactedSecrets(MachineConfig config);

// `violations` without those of the secrets that hold the marker.
std::vector<Violation> WithoutRedactedSecrets(MachineConfig config,
                                              std::vector<Violation> violations);

}  // namespace nimb::machineconfig

#endif  // NIMB_MACHINECONFIG_REDACTION_H_
