/*
 * Loads key pairs built from freshly generated keys and certificates, so no fixture files are
 * needed. Each row of a table gives a key type and an encoding; the parameterised test makes a key
 * and its certificate, writes both as PEM, loads them and compares the result with the key it
 * started from. A separate test expects a refusal when the key belongs elsewhere.
 */
#include "src/pki/key_pair.h"

#include <openssl/evp.h>

#include <string>

#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "src/pki/pem.h"
#include "src/pki/private_key.h"
#include "src/testing/keys.h"

namespace nimb::pki {
namespace {

using testing::CATemplate;
using testing::CertificatePem;
using testing::GenerateKey;
using testing::KeyType;
using testing::MakeCertificate;
using testing::Pkcs8KeyPem;
using testing::TraditionalKeyPem;

struct KeyFormCase {
  const char* name;
  KeyType type;
  // False selects TraditionalKeyPem, whose form the case names give as SEC 1 for P-256 and PKCS#1
  // for RSA.
  bool pkcs8;
};

class KeyPairFormTest : public ::testing::TestWithParam<KeyFormCase> {};

// Whatever form the key comes in, the pair holds the same key; only a
// PKCS#8 key keeps its DER, which must then be exactly the block's bytes.
TEST_P(KeyPairFormTest, LoadsEveryKeyFormAndKeepsOnlyPkcs8AsGiven) {
  const KeyFormCase& c = GetParam();
  EvpPkeyPtr key = GenerateKey(c.type);
  X509Ptr certificate = MakeCertificate(CATemplate(absl::Now()), key.get());
  const std::string key_pem = c.pkcs8 ? Pkcs8KeyPem(key.get()) : TraditionalKeyPem(key.get());

  Expected<KeyPair> pair = LoadKeyPair(CertificatePem(certificate.get()), key_pem);
  ASSERT_TRUE(pair) << pair.error().message();
  // EVP_PKEY_eq returns negative values for keys it cannot compare, so the result is checked
  // against 1 rather than for truth.
  EXPECT_EQ(EVP_PKEY_eq(pair->key.get(), key.get()), 1);
  if (c.pkcs8) {
    EXPECT_EQ(pair->key_pkcs8_der, DecodePemBlock(key_pem)->bytes);
  } else {
    EXPECT_EQ(pair->key_pkcs8_der, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, KeyPairFormTest,
                         ::testing::Values(KeyFormCase{"P256Pkcs8", KeyType::kP256, true},
                                           KeyFormCase{"P256Sec1", KeyType::kP256, false},
                                           KeyFormCase{"RsaPkcs8", KeyType::kRsa2048, true},
                                           KeyFormCase{"RsaPkcs1", KeyType::kRsa2048, false}),
                         [](const auto& info) { return info.param.name; });

TEST(KeyPairTest, RefusesAKeyOfAnotherCertificate) {
  EvpPkeyPtr key = GenerateKey(KeyType::kP256);
  X509Ptr certificate = MakeCertificate(CATemplate(absl::Now()), key.get());
  // Both keys are P-256, so both inputs parse and the load fails only at the comparison of the key
  // with the leaf.
  Expected<KeyPair> pair = LoadKeyPair(CertificatePem(certificate.get()),
                                       Pkcs8KeyPem(GenerateKey(KeyType::kP256).get()));
  EXPECT_FALSE(pair);
}

}  // namespace
}  // namespace nimb::pki
