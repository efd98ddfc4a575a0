#include "src/machineconfig/redaction.h"

#include <algorithm>

namespace nimb::machineconfig {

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

}  // namespace nimb::machineconfig
