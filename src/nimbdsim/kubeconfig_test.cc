/*
 * Builds a kubeconfig from a generated machine configuration and takes it apart again. Plain text
 * searches check the address and the context, while the embedded PEM blocks are decoded and parsed
 * so that the signature and the expiry can be checked on the real certificate. A second test
 * breaks the CA key to reach the error path.
 */
#include "src/nimbdsim/kubeconfig.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "absl/strings/escaping.h"
#include "absl/time/clock.h"
#include "src/pki/x509.h"
#include "src/testing/keys.h"
#include "src/testing/machine_config.h"

namespace nimb::nimbdsim {
namespace {

// The base64 value of `key` in the kubeconfig, decoded.
std::string EmbeddedPem(const std::string& kubeconfig, const std::string& key) {
  // Reads from the first "key: " to the end of that line, so the value has to stand on one line. A
  // missing key gives an empty string, which the checks on the caller's side then reject.
  const std::string prefix = key + ": ";
  size_t start = kubeconfig.find(prefix);
  if (start == std::string::npos) return "";
  start += prefix.size();
  std::string pem;
  absl::Base64Unescape(kubeconfig.substr(start, kubeconfig.find('\n', start) - start), &pem);
  return pem;
}

TEST(BuildKubeconfig, PointsAtTheHostsK3sServerWithAShortLivedAdminCertificate) {
  const machineconfig::MachineConfig config = testing::GeneratedConfig();
  const absl::Time now = absl::Now();
  Expected<std::string> kubeconfig = BuildKubeconfig(config, now);
  ASSERT_TRUE(kubeconfig) << kubeconfig.error().message();

  EXPECT_NE(kubeconfig->find("server: https://node-a:6443\n"), std::string::npos);
  EXPECT_NE(kubeconfig->find("current-context: admin@alpha\n"), std::string::npos);
  EXPECT_EQ(EmbeddedPem(*kubeconfig, "certificate-authority-data"),
            config.security.api.issuing_ca.certificate);
  EXPECT_NE(EmbeddedPem(*kubeconfig, "client-key-data").find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(kubeconfig->find(config.security.api.issuing_ca.private_key), std::string::npos);

  std::vector<pki::X509Ptr> client =
      pki::testing::ParseCertificates(EmbeddedPem(*kubeconfig, "client-certificate-data"));
  std::vector<pki::X509Ptr> ca =
      pki::testing::ParseCertificates(config.security.api.issuing_ca.certificate);
  ASSERT_FALSE(client.empty());
  ASSERT_EQ(ca.size(), 1u);
  // X509_verify returns 1 only when the CA's public key confirms the signature on the client
  // certificate, which is the first of the chain.
  EXPECT_EQ(X509_verify(client[0].get(), X509_get0_pubkey(ca[0].get())), 1);
  EXPECT_LE(pki::NotAfter(client[0].get()), now + kKubeconfigLifetime);
  // Certificate times hold whole seconds, so up to a second may be lost: issued at 12:00:00.7, a
  // one-hour certificate can end at 13:00:00, which is 0.7 seconds early.
  EXPECT_GT(pki::NotAfter(client[0].get()), now + kKubeconfigLifetime - absl::Seconds(1));
}

TEST(BuildKubeconfig, FailsWithoutAUsableCA) {
  machineconfig::MachineConfig config = testing::GeneratedConfig();
  // Only the key is spoilt, so the failure has to come from the signing step that the message
  // prefix names.
  config.security.api.issuing_ca.private_key = "not a key";
  Expected<std::string> kubeconfig = BuildKubeconfig(config, absl::Now());
  ASSERT_FALSE(kubeconfig);
  EXPECT_TRUE(kubeconfig.error().message().starts_with("issue kubeconfig client certificate: "));
}

}  // namespace
}  // namespace nimb::nimbdsim
