/*
 * Checks what HideSecretsForComparison leaves in the secrets of a local and a remote document.
 * WithSecrets builds both from three strings, Secrets reads them back after the call, and one loop
 * compares them with the expected markers, printing the case's name on a mismatch.
 */
#include "src/machineconfig/redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimb::machineconfig {
namespace {

// A document whose three secrets are the CA key, the cluster token and the
// k3s token given.
MachineConfig WithSecrets(std::string ca_key, std::string cluster_token, std::string k3s_token) {
  MachineConfig config;
  config.security.api.issuing_ca.private_key = std::move(ca_key);
  config.security.api.cluster_token = std::move(cluster_token);
  config.k3s.token = std::move(k3s_token);
  return config;
}

// The values come out in the order of SecretFields, which is also the order of WithSecrets'
// parameters and of the expected lists.
std::vector<std::string> Secrets(MachineConfig config) {
  std::vector<std::string> values;
  for (const SecretField& secret : SecretFields(config)) values.push_back(*secret.value);
  return values;
}

TEST(HideSecretsForComparisonTest, ShowsWhetherSecretsDifferNeverTheirValues) {
  struct Case {
    std::string name;
    MachineConfig local, remote;
    bool remote_redacted;
    std::vector<std::string> want_local, want_remote;
  };
  const std::string h(kHiddenSecret), d(kDifferentSecret), r(kRedactedSecret);
  // With the flag set, even a pair of empty secrets turns into the hidden marker. A marker in the
  // local document hides just its own pair: in the last case the cluster token still shows as
  // different.
  const std::vector<Case> cases = {
      {"equal secrets hide alike",
       WithSecrets("key", "ct", "kt"),
       WithSecrets("key", "ct", "kt"),
       false,
       {h, h, h},
       {h, h, h}},
      {"a different secret is marked on the machine's side",
       WithSecrets("key", "ct", "kt"),
       WithSecrets("key", "other", "kt"),
       false,
       {h, h, h},
       {h, d, h}},
      {"empty secrets stay empty on either side",
       WithSecrets("", "ct", "kt"),
       WithSecrets("key", "ct", ""),
       false,
       {"", h, h},
       {h, h, ""}},
      {"a machine's redacted copy cannot be compared",
       WithSecrets("key", "", "kt"),
       WithSecrets(r, "", "other"),
       true,
       {h, h, h},
       {h, h, h}},
      {"a file saved from a machine cannot be compared where it holds the marker",
       WithSecrets(r, "ct", "kt"),
       WithSecrets("key", "other", "kt"),
       false,
       {h, h, h},
       {h, d, h}},
  };
  for (const Case& c : cases) {
    // The function edits both documents in place and the cases are const, so it gets copies.
    MachineConfig local = c.local, remote = c.remote;
    HideSecretsForComparison(local, remote, c.remote_redacted);
    EXPECT_EQ(Secrets(local), c.want_local) << c.name;
    EXPECT_EQ(Secrets(remote), c.want_remote) << c.name;
  }
}

}  // namespace
}  // namespace nimb::machineconfig
