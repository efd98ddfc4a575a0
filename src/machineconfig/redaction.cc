/*
 * Works on the secrets of a configuration through one table of pointers, SecretFields, which every
 * other function here loops over, so its entries decide what is redacted, recognised, dropped from
 * violations or hidden. Functions taking a configuration by value change or inspect their own
 * copy; HideSecretsForComparison edits its arguments in place.
 */
#include "src/machineconfig/redaction.h"

#include <algorithm>

namespace nimb::machineconfig {

// The pointers lead into `config` and must not outlive it. The paths must equal the field names
// Validate writes, because WithoutRedactedSecrets matches them exactly.
std::array<SecretField, 3> SecretFields(MachineConfig& config) {
  return {
      SecretField{"security.api.issuingCA.privateKey", &config.security.api.issuing_ca.private_key},
      SecretField{"security.api.clusterToken", &config.security.api.cluster_token},
      SecretField{"k3s.token", &config.k3s.token}};
}

MachineConfig Redacted(MachineConfig config) {
  for (const SecretField& secret : SecretFields(config)) {
    if (!secret.value->empty()) *secret.value = kRedactedSecret;
  }
  return config;
}

bool HoldsRedactedSecrets(MachineConfig config) {
  return std::ranges::any_of(SecretFields(config), [](const SecretField& secret) {
    return *secret.value == kRedactedSecret;
  });
}

std::vector<Violation> WithoutRedactedSecrets(MachineConfig config,
                                              std::vector<Violation> violations) {
  for (const SecretField& secret : SecretFields(config)) {
    if (*secret.value != kRedactedSecret) continue;
    std::erase_if(violations, [&](const Violation& v) { return v.field == secret.path; });
  }
  return violations;
}

void HideSecretsForComparison(MachineConfig& local, MachineConfig& remote, bool remote_redacted) {
  std::array<SecretField, 3> local_secrets = SecretFields(local),
                             remote_secrets = SecretFields(remote);
  for (size_t i = 0; i < local_secrets.size(); ++i) {
    std::string& mine = *local_secrets[i].value;
    std::string& theirs = *remote_secrets[i].value;
    if (remote_redacted || mine == kRedactedSecret) {
      mine = theirs = kHiddenSecret;
      continue;
    }
    // Decided before either value is overwritten. An empty local secret never counts as different:
    // "" against "key" becomes "" and the hidden marker.
    const bool different = mine != theirs && !mine.empty();
    if (!mine.empty()) mine = kHiddenSecret;
    if (!theirs.empty()) theirs = different ? kDifferentSecret : kHiddenSecret;
  }
}

}  // namespace nimb::machineconfig
