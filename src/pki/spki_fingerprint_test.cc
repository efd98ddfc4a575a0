/*
 * Checks fingerprints and the verifier against certificates made on the spot from generated P-256
 * keys. ExpectedFingerprint derives the expected digits from the key object; tests compare them
 * with SPKIFingerprint's output, or pass them, altered or not, to NewSPKIFingerprintVerifier.
 * Verify returns an Error that converts to false when there is none, so EXPECT_FALSE on its result
 * asserts a match.
 */
#include "src/pki/spki_fingerprint.h"

#include <openssl/sha.h>

#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "src/testing/keys.h"

namespace nimb::pki {
namespace {

using testing::CATemplate;
using testing::CertificatePem;
using testing::GenerateKey;
using testing::KeyType;
using testing::MakeCertificate;

// Must equal the message in NewSPKIFingerprintVerifier word for word.
constexpr char kMalformed[] = "SPKI fingerprint must be a 32-byte hexadecimal SHA-256 digest";

// SHA-256 over the public key re-encoded from the key object, a different
// path from the certificate bytes the code under test hashes.
std::string ExpectedFingerprint(EVP_PKEY* key) {
  // Starting from null makes i2d_PUBKEY allocate the buffer, which then has to be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(key, &der);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(size), digest);
  OPENSSL_free(der);
  return absl::BytesToHexString(absl::string_view(reinterpret_cast<char*>(digest), sizeof(digest)));
}

// googletest builds a new fixture for each test, so both keys are generated afresh and no test
// depends on another's.
class SPKIFingerprintTest : public ::testing::Test {
 protected:
  std::string NewCertificatePem(EVP_PKEY* key) {
    return CertificatePem(MakeCertificate(CATemplate(absl::Now()), key).get());
  }

  EvpPkeyPtr key_ = GenerateKey(KeyType::kP256);
  EvpPkeyPtr other_key_ = GenerateKey(KeyType::kP256);
};

TEST_F(SPKIFingerprintTest, HashesTheSubjectPublicKeyInfo) {
  auto fingerprint = SPKIFingerprint(NewCertificatePem(key_.get()));
  ASSERT_TRUE(fingerprint.has_value()) << fingerprint.error().message();
  EXPECT_EQ(*fingerprint, ExpectedFingerprint(key_.get()));
  EXPECT_EQ(fingerprint->size(), 64u);
}

TEST_F(SPKIFingerprintTest, RefusesTextWithoutCertificate) {
  EXPECT_FALSE(SPKIFingerprint("no certificate here").has_value());
}

struct FingerprintInput {
  std::string name;
  // Derives the input from the valid digits, which exist only once the fixture has its key. A
  // plain function pointer takes WithColons as well as lambdas that capture nothing.
  std::string (*make)(const std::string& hex);
  bool accepted;
};

// SPKIFingerprintTest already derives from Test, so only the parameter interface is added;
// TestWithParam would bring in Test a second time.
class FingerprintInputTest : public SPKIFingerprintTest,
                             public ::testing::WithParamInterface<FingerprintInput> {};

TEST_P(FingerprintInputTest, AcceptsExactlySixtyFourHexDigits) {
  const std::string hex = ExpectedFingerprint(key_.get());
  auto verifier = NewSPKIFingerprintVerifier(GetParam().make(hex));
  if (!GetParam().accepted) {
    ASSERT_FALSE(verifier.has_value());
    EXPECT_EQ(verifier.error().message(), kMalformed);
    return;
  }
  ASSERT_TRUE(verifier.has_value()) << verifier.error().message();
  // Accepting the text is not enough: the verifier must also match the key, which shows that
  // upper-case digits decode to the same bytes.
  EXPECT_FALSE(verifier->Verify({NewCertificatePem(key_.get())}));
}

// Puts a colon between byte pairs, so that "ab12" becomes "ab:12" and 64 digits become 95
// characters.
std::string WithColons(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) out += ':';
    out += hex.substr(i, 2);
  }
  return out;
}

// NonHexDigit keeps the length at 64, so only the digit check can refuse it; the other refused
// rows have a wrong length, such as 65 for TrailingNewline and 62 for TooShort.
INSTANTIATE_TEST_SUITE_P(
    Table, FingerprintInputTest,
    ::testing::Values(
        FingerprintInput{"LowerCase", [](const std::string& h) { return h; }, true},
        FingerprintInput{"UpperCase", [](const std::string& h) { return absl::AsciiStrToUpper(h); },
                         true},
        FingerprintInput{"Colons", WithColons, false},
        FingerprintInput{"TrailingNewline", [](const std::string& h) { return h + "\n"; }, false},
        FingerprintInput{"LeadingBlank", [](const std::string& h) { return " " + h; }, false},
        FingerprintInput{"TooShort", [](const std::string& h) { return h.substr(2); }, false},
        FingerprintInput{"OddLength", [](const std::string& h) { return h.substr(1); }, false},
        FingerprintInput{"TooLong", [](const std::string& h) { return h + "00"; }, false},
        FingerprintInput{"NonHexDigit", [](const std::string& h) { return "g" + h.substr(1); },
                         false},
        FingerprintInput{"Empty", [](const std::string&) { return std::string(); }, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(SPKIFingerprintTest, ChecksTheLeafOnly) {
  auto verifier = NewSPKIFingerprintVerifier(ExpectedFingerprint(key_.get())).value();
  const std::string leaf = NewCertificatePem(key_.get());
  const std::string other = NewCertificatePem(other_key_.get());
  EXPECT_FALSE(verifier.Verify({leaf, other}));
  // The matching certificate is present but second, so a verifier that searched the whole chain
  // would wrongly pass here.
  Error mismatch = verifier.Verify({other, leaf});
  EXPECT_EQ(mismatch.message(), "peer SPKI fingerprint does not match");
}

TEST_F(SPKIFingerprintTest, KeepsMatchingACertificateRenewedWithTheSameKey) {
  auto verifier = NewSPKIFingerprintVerifier(ExpectedFingerprint(key_.get())).value();
  const std::string first = NewCertificatePem(key_.get());
  const std::string renewed = NewCertificatePem(key_.get());
  // Were the two certificates identical, the checks below would say nothing about renewal.
  ASSERT_NE(first, renewed);
  EXPECT_FALSE(verifier.Verify({first}));
  EXPECT_FALSE(verifier.Verify({renewed}));
}

TEST_F(SPKIFingerprintTest, RequiresAPeerCertificate) {
  auto verifier = NewSPKIFingerprintVerifier(ExpectedFingerprint(key_.get())).value();
  EXPECT_EQ(verifier.Verify({}).message(), "peer did not provide a certificate");
  // A chain with one empty entry gets the same message as an empty chain.
  EXPECT_EQ(verifier.Verify({""}).message(), "peer did not provide a certificate");
}

}  // namespace
}  // namespace nimb::pki
