/*
 * Checks the name selection on its own, then builds an identity in each mode and inspects the
 * resulting certificate with OpenSSL. The certificates are parsed back from the returned PEM, so
 * the checks see what the server would present.
 */
#include "src/nimbdsim/server_identity.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "absl/time/clock.h"
#include "src/pki/spki_fingerprint.h"
#include "src/testing/keys.h"
#include "src/testing/machine_config.h"

namespace nimb::nimbdsim {
namespace {

// Each parse result is dereferenced without a check, so the texts must be valid listen addresses.
std::vector<ListenAddress> Listen(std::vector<std::string> texts) {
  std::vector<ListenAddress> listen;
  for (const std::string& text : texts) listen.push_back(*ParseListenAddress(text));
  return listen;
}

TEST(NamesFor, CoversHostnameLoopbackAndListenHostsOnce) {
  ServerNames names =
      NamesFor("node-a", Listen({"127.0.0.1:0", "node-a:1", "api.example:2", "[::1]:3", "0.0.0.0:4",
                                 "[::]:5", "unix:///tmp/api.sock", "10.0.0.5:6"}));
  // The order is that of first insertion: host name and localhost come first, node-a:1 adds
  // nothing new, and the wildcard and Unix socket entries are skipped.
  EXPECT_EQ(names.dns_names, (std::vector<std::string>{"node-a", "localhost", "api.example"}));
  EXPECT_EQ(names.ip_addresses, (std::vector<std::string>{"127.0.0.1", "::1", "10.0.0.5"}));
}

TEST(MakeServerIdentity, OperationalCertificateComesFromTheIssuingCA) {
  const machineconfig::MachineConfig config = testing::GeneratedConfig();
  Expected<ServerIdentity> identity =
      MakeServerIdentity(config, false, Listen({"127.0.0.1:0"}), absl::Now());
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_TRUE(identity->maintenance_fingerprint.empty());
  ASSERT_NE(identity->credentials, nullptr);
  std::vector<pki::X509Ptr> chain = pki::testing::ParseCertificates(identity->certificate_pem);
  std::vector<pki::X509Ptr> ca =
      pki::testing::ParseCertificates(config.security.api.issuing_ca.certificate);
  ASSERT_FALSE(chain.empty());
  // The leaf's signature must verify under the public key of the configured issuing CA.
  EXPECT_EQ(X509_verify(chain[0].get(), X509_get0_pubkey(ca[0].get())), 1);
  EXPECT_EQ(X509_check_host(chain[0].get(), "node-a", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(chain[0].get(), "127.0.0.1", 0), 1);
}

TEST(MakeServerIdentity, MaintenanceCertificateIsSelfSignedAndFingerprinted) {
  Expected<ServerIdentity> identity =
      MakeServerIdentity(testing::GeneratedConfig(), true, Listen({"127.0.0.1:0"}), absl::Now());
  ASSERT_TRUE(identity) << identity.error().message();
  // The fingerprint is recomputed from the returned PEM, which ties it to the certificate being
  // served.
  EXPECT_EQ(identity->maintenance_fingerprint, *pki::SPKIFingerprint(identity->certificate_pem));
  EXPECT_EQ(identity->maintenance_fingerprint.size(), 64u);
  std::vector<pki::X509Ptr> chain = pki::testing::ParseCertificates(identity->certificate_pem);
  ASSERT_EQ(chain.size(), 1u);
  // A single certificate that verifies under its own public key is self-signed.
  EXPECT_EQ(X509_verify(chain[0].get(), X509_get0_pubkey(chain[0].get())), 1);
}

}  // namespace
}  // namespace nimb::nimbdsim
