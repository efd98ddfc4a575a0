// The secrets of a machine configuration and the marker a machine shows in
// their place when it gives its configuration back, so that a document
// saved from a machine is recognised: it can be compared with a machine's
// configuration, but never applied. And the secrets of two documents hidden
// for a comparison that may show whether they differ, never their values.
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

// What a secret shows as in a comparison: never its value.
inline constexpr std::string_view kHiddenSecret = "<redacted>";
// A secret that a machine holds in the clear but that differs from the
// file's: the comparison shows that it differs without showing either value.
inline constexpr std::string_view kDifferentSecret = "<redacted, different>";

// Replaces the secrets of a local document and of a machine's with markers.
// Where the machine's copy is redacted, or the local one holds the
// redaction marker (a document saved from the machine), the secrets cannot
// be compared and are simply hidden; otherwise an empty secret stays empty
// and two different secrets get different markers.
void HideSecretsForComparison(MachineConfig& local, MachineConfig& remote, bool remote_redacted);

}  // namespace nimb::machineconfig

#endif  // NIMB_MACHINECONFIG_REDACTION_H_
