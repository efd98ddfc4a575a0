/*
 * Issues certificates at one fixed moment, parses the returned PEM again with OpenSSL and compares
 * the decoded fields with literal expectations. Small readers turn names, extensions, serials and
 * key identifiers into plain values, and VerifyChain runs OpenSSL's own path validation at that
 * same moment. One fixture makes a fresh issuing CA for each test; the client fixture and the
 * failure table derive from it, so their CA must exist before they issue anything. Further tests
 * bring their own CAs of other key types, and the last ones cover serial numbers.
 */
#include "src/pki/certificates.h"

#include <openssl/sha.h>
#include <openssl/x509_vfy.h>

#include <set>
#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/pki/pem.h"
#include "src/pki/x509.h"
#include "src/testing/keys.h"

namespace nimb::pki {
namespace {

using testing::CATemplate;
using testing::CertificatePem;
using ::testing::ElementsAre;
using testing::GenerateKey;
using ::testing::HasSubstr;
using testing::KeyType;
using testing::MakeCertificate;
using testing::ParseCertificates;
using ::testing::StartsWith;

// A whole second in UTC: X.509 times carry no fractions, so the exact comparisons of validity
// bounds below hold without rounding.
const absl::Time kNow =
    absl::FromCivil(absl::CivilSecond(2025, 3, 1, 12, 0, 0), absl::UTCTimeZone());

// The defaults describe an absent extension. Since `critical` is then false too, a check for "not
// critical" says something only together with a check of presence, such as the ExtensionNids
// lists.
struct Extension {
  bool present = false;
  bool critical = false;
};

Extension FindExtension(const X509* certificate, int nid) {
  // Starting after position -1 makes the search begin at the first extension; a negative result
  // means there is none with this NID.
  const int index = X509_get_ext_by_NID(certificate, nid, -1);
  if (index < 0) return {};
  return {true, X509_EXTENSION_get_critical(X509_get_ext(certificate, index)) == 1};
}

// Keeps the order of the certificate, so comparing with ElementsAre fixes the order of the
// extensions and also rules out additional ones.
std::vector<int> ExtensionNids(const X509* certificate) {
  std::vector<int> nids;
  for (int i = 0; i < X509_get_ext_count(certificate); ++i) {
    nids.push_back(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(certificate, i))));
  }
  return nids;
}

// `rdn` is the index of the relative distinguished name that holds the entry. Entries with the
// same index belong to one multi-valued set, which a list of types and values alone could not
// show.
struct NameEntry {
  int nid;
  std::string value;
  int rdn;
  bool operator==(const NameEntry&) const = default;
};

std::vector<NameEntry> NameEntries(const X509_NAME* name) {
  std::vector<NameEntry> entries;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    // The data pointer is borrowed from the name, and the bytes are copied by explicit length
    // because an ASN.1 string may contain a zero byte.
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    entries.push_back({OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)),
                       std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                   static_cast<size_t>(ASN1_STRING_length(value))),
                       X509_NAME_ENTRY_set(entry)});
  }
  return entries;
}

// A null value, which OpenSSL's getter gives for an absent key identifier, reads as an empty
// string instead of being dereferenced.
std::string OctetString(const ASN1_OCTET_STRING* value) {
  if (value == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<size_t>(ASN1_STRING_length(value)));
}

// Computes the expected key identifier independently of the factory: SHA-256 over the public key
// bits alone, without the algorithm header around them, cut to the first 20 of its 32 bytes.
std::string Rfc7093KeyId(const X509* certificate) {
  const unsigned char* bits = nullptr;
  int size = 0;
  X509_PUBKEY_get0_param(nullptr, &bits, &size, nullptr, X509_get_X509_PUBKEY(certificate));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bits, static_cast<size_t>(size), digest);
  return std::string(reinterpret_cast<const char*>(digest), 20);
}

// The conversion allocates a new number, which the returned pointer owns. It keeps the sign, so a
// serial encoded as negative can be detected.
BignumPtr Serial(const X509* certificate) {
  return BignumPtr(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr));
}

bool IsP256(const EVP_PKEY* key) {
  char group[32] = {};
  // The key type is tested first, so the group name is asked for only on EC keys. "prime256v1" is
  // OpenSSL's name for P-256.
  return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
         EVP_PKEY_get_group_name(key, group, sizeof(group), nullptr) == 1 &&
         std::string(group) == "prime256v1";
}

EvpPkeyPtr ParsePkcs8Pem(std::string_view pem) {
  auto block = DecodePemBlock(pem);
  // d2i_AutoPrivateKey also accepts the traditional RSA and EC encodings, so the block type is
  // what holds the input to the PKCS#8 label. Null stands for a wrong label as well as for a
  // failed parse.
  if (!block || block->type != "PRIVATE KEY") return nullptr;
  // The parser advances the pointer it is given, so it gets this local one. `block` owns the bytes
  // and must stay alive until parsing ends.
  const auto* data = reinterpret_cast<const unsigned char*>(block->bytes.data());
  return EvpPkeyPtr(d2i_AutoPrivateKey(nullptr, &data, static_cast<long>(block->bytes.size())));
}

// Frees the stack but not the certificates in it, which remain the caller's. Freeing the elements
// as well would release an intermediate such as the fixture's leaf twice.
struct X509StackDeleter {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};

// Verifies `leaf` against a store holding only `root`, at kNow, with
// `intermediate` (if given) as an untrusted chain certificate. A purpose of 0
// checks the chain only.
int VerifyChain(X509* leaf, X509* root, X509* intermediate, int purpose) {
  // The context refers to the store and to the untrusted stack without owning them. It is declared
  // last so that it is destroyed first.
  std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE_free>> store(X509_STORE_new());
  // The store takes its own reference to the root, so the caller's pointer keeps its owner.
  X509_STORE_add_cert(store.get(), root);
  std::unique_ptr<STACK_OF(X509), X509StackDeleter> untrusted(sk_X509_new_null());
  if (intermediate != nullptr) sk_X509_push(untrusted.get(), intermediate);
  std::unique_ptr<X509_STORE_CTX, OpenSslDeleter<X509_STORE_CTX_free>> context(
      X509_STORE_CTX_new());
  X509_STORE_CTX_init(context.get(), store.get(), leaf, untrusted.get());
  if (purpose != 0) X509_STORE_CTX_set_purpose(context.get(), purpose);
  // Without a set time OpenSSL would use the system clock, and the result would change once the
  // certificates, issued relative to kNow, expire.
  X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(context.get()), absl::ToTimeT(kNow));
  if (X509_verify_cert(context.get()) == 1) return X509_V_OK;
  // Returning the error code rather than a bool lets a test tell a wrong purpose from a broken
  // chain.
  return X509_STORE_CTX_get_error(context.get());
}

// Passes no intermediate, so the leaf must be signed by the root directly.
int VerifyForPurpose(X509* leaf, X509* root, int purpose) {
  return VerifyChain(leaf, root, nullptr, purpose);
}

// SetUp runs before each test, so each gets its own CA key pair. A fatal failure there keeps the
// test body from running on an empty certificate.
class IssuingCATest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = GenerateIssuingCA("cluster-1 API CA", kNow);
    ASSERT_TRUE(ca.has_value()) << ca.error().message();
    ca_ = std::move(*ca);
    auto certificates = ParseCertificates(ca_.cert_pem);
    ASSERT_EQ(certificates.size(), 1u);
    certificate_ = std::move(certificates.front());
  }

  // The same CA in two forms: the PEM pair is what the tests hand to the factory, while the parsed
  // certificate is what they hand to OpenSSL.
  CertificateAuthority ca_;
  X509Ptr certificate_;
};

TEST_F(IssuingCATest, HasEveryFieldOfTheCATable) {
  X509* ca = certificate_.get();
  EXPECT_EQ(X509_get_version(ca), X509_VERSION_3);
  const std::vector<NameEntry> cn_only = {{NID_commonName, "cluster-1 API CA", 0}};
  EXPECT_EQ(NameEntries(X509_get_subject_name(ca)), cn_only);
  EXPECT_EQ(NameEntries(X509_get_issuer_name(ca)), cn_only);

  EXPECT_EQ(NotBefore(ca), kNow - absl::Minutes(5));
  // 87600 hours are 3650 days of 24 hours. They count from kNow, not from the start of validity,
  // so the whole span is five minutes longer.
  EXPECT_EQ(NotAfter(ca), kNow + absl::Hours(87600));

  EXPECT_THAT(ExtensionNids(ca),
              ElementsAre(NID_key_usage, NID_basic_constraints, NID_subject_key_identifier));
  EXPECT_TRUE(FindExtension(ca, NID_key_usage).critical);
  EXPECT_EQ(X509_get_key_usage(ca), KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN | KU_CRL_SIGN);

  EXPECT_TRUE(FindExtension(ca, NID_basic_constraints).critical);
  BasicConstraintsPtr constraints(static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(ca, NID_basic_constraints, nullptr, nullptr)));
  // Must stop the test here, because the pointer is dereferenced below.
  ASSERT_TRUE(constraints);
  EXPECT_TRUE(constraints->ca);
  // An absent path length means no limit, which is different from an encoded 0, so presence is
  // checked before the value.
  ASSERT_NE(constraints->pathlen, nullptr) << "path length must be encoded";
  EXPECT_EQ(ASN1_INTEGER_get(constraints->pathlen), 0);

  EXPECT_FALSE(FindExtension(ca, NID_subject_key_identifier).critical);
  EXPECT_EQ(OctetString(X509_get0_subject_key_id(ca)), Rfc7093KeyId(ca));

  EXPECT_EQ(X509_get_signature_nid(ca), NID_ecdsa_with_SHA256);
  // Verifying with the certificate's own public key shows that it is self-signed, which equal
  // subject and issuer names alone would not.
  EXPECT_EQ(X509_verify(ca, X509_get0_pubkey(ca)), 1);
  // 128 bits are 16 bytes, within the 20 octets RFC 5280 allows. The bit count ignores the sign,
  // hence the separate check that follows.
  EXPECT_LE(BN_num_bits(Serial(ca).get()), 128);
  EXPECT_FALSE(BN_is_negative(Serial(ca).get()));
}

TEST_F(IssuingCATest, KeyIsPkcs8P256MatchingTheCertificate) {
  auto block = DecodePemBlock(ca_.key_pem);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->type, "PRIVATE KEY");
  EvpPkeyPtr key = ParsePkcs8Pem(ca_.key_pem);
  ASSERT_TRUE(key);
  EXPECT_TRUE(IsP256(key.get()));
  // Compares the public half of the private key with the key in the certificate, so a pair mixed
  // up between two calls would fail.
  EXPECT_EQ(X509_check_private_key(certificate_.get(), key.get()), 1);
  EXPECT_TRUE(IsP256(X509_get0_pubkey(certificate_.get())));
}

TEST(GenerateIssuingCA, RefusesEmptyCommonName) {
  auto ca = GenerateIssuingCA("", kNow);
  ASSERT_FALSE(ca.has_value());
  EXPECT_EQ(ca.error().message(), "issuing CA common name is empty");
}

TEST(GenerateIssuingCA, KeepsLongCommonNames) {
  // A cluster name may be a 253-byte DNS name; the common name is built from
  // it, beyond the 64 characters X.520 suggests.
  const std::string name = std::string(253, 'a') + " API CA";
  auto ca = GenerateIssuingCA(name, kNow);
  ASSERT_TRUE(ca.has_value()) << ca.error().message();
  auto certificates = ParseCertificates(ca->cert_pem);
  ASSERT_EQ(certificates.size(), 1u);
  // Compares the whole value of 253 + 7 = 260 characters, so a silently shortened name would fail
  // too.
  EXPECT_EQ(NameEntries(X509_get_subject_name(certificates[0].get()))[0].value, name);
}

class ClientCertificateTest : public IssuingCATest {
 protected:
  void SetUp() override {
    // Must come first: it fills ca_, which the call below signs with.
    IssuingCATest::SetUp();
    auto client = GenerateClientCertificate(ca_.cert_pem, ca_.key_pem, "cluster-1 nimbctl admin",
                                            {"nimb:admin"}, kNow);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    client_ = std::move(*client);
    chain_ = ParseCertificates(client_.chain_pem);
    // The leaf comes first and its issuer second; leaf() and the tests index the chain by that
    // order.
    ASSERT_EQ(chain_.size(), 2u);
  }

  // Borrowed from chain_, which keeps ownership; the chain must not be empty.
  X509* leaf() const { return chain_.front().get(); }

  IssuedCertificate client_;
  std::vector<X509Ptr> chain_;
};

TEST_F(ClientCertificateTest, HasEveryFieldOfTheClientTable) {
  EXPECT_EQ(X509_get_version(leaf()), X509_VERSION_3);
  EXPECT_EQ(NameEntries(X509_get_subject_name(leaf())),
            (std::vector<NameEntry>{{NID_organizationName, "nimb:admin", 0},
                                    {NID_commonName, "cluster-1 nimbctl admin", 1}}));
  // Path building finds an issuer by matching these two names, so a difference would break the
  // chain even with a correct signature.
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(leaf()), X509_get_subject_name(certificate_.get())),
            0);

  EXPECT_EQ(NotBefore(leaf()), kNow - absl::Minutes(5));
  // 8760 hours are 365 days. The fixture's CA lasts ten times as long, so its end does not shorten
  // this one.
  EXPECT_EQ(NotAfter(leaf()), kNow + absl::Hours(8760));

  EXPECT_THAT(ExtensionNids(leaf()),
              ElementsAre(NID_key_usage, NID_ext_key_usage, NID_authority_key_identifier));
  EXPECT_TRUE(FindExtension(leaf(), NID_key_usage).critical);
  EXPECT_EQ(X509_get_key_usage(leaf()), KU_DIGITAL_SIGNATURE);
  EXPECT_FALSE(FindExtension(leaf(), NID_ext_key_usage).critical);
  EXPECT_EQ(X509_get_extended_key_usage(leaf()), XKU_SSL_CLIENT);

  EXPECT_FALSE(FindExtension(leaf(), NID_authority_key_identifier).critical);
  AuthorityKeyIdPtr authority(static_cast<AUTHORITY_KEYID*>(
      X509_get_ext_d2i(leaf(), NID_authority_key_identifier, nullptr, nullptr)));
  ASSERT_TRUE(authority);
  // The leaf's authority key identifier must repeat the CA's subject key identifier. The issuer
  // name and serial, the other way to point at an issuer, stay unset.
  EXPECT_EQ(OctetString(authority->keyid),
            OctetString(X509_get0_subject_key_id(certificate_.get())));
  EXPECT_EQ(authority->issuer, nullptr);
  EXPECT_EQ(authority->serial, nullptr);

  EXPECT_EQ(X509_get_signature_nid(leaf()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(leaf(), X509_get0_pubkey(certificate_.get())), 1);
  EXPECT_LE(BN_num_bits(Serial(leaf()).get()), 128);
}

TEST_F(ClientCertificateTest, KeyIsPkcs8P256MatchingTheLeaf) {
  EvpPkeyPtr key = ParsePkcs8Pem(client_.key_pem);
  ASSERT_TRUE(key);
  EXPECT_TRUE(IsP256(key.get()));
  EXPECT_EQ(X509_check_private_key(leaf(), key.get()), 1);
}

TEST_F(ClientCertificateTest, ChainEndsWithTheCAUnchanged) {
  EXPECT_EQ(CertificateDer(chain_[1].get()).value(), CertificateDer(certificate_.get()).value());
  // Compares the text as well as the DER: counting back the length of the CA's PEM from the end
  // must give exactly the input, final newline included.
  EXPECT_EQ(client_.chain_pem.substr(client_.chain_pem.size() - ca_.cert_pem.size()), ca_.cert_pem);
}

TEST_F(ClientCertificateTest, VerifiesForClientAuthenticationOnly) {
  EXPECT_EQ(VerifyForPurpose(leaf(), certificate_.get(), X509_PURPOSE_SSL_CLIENT), X509_V_OK);
  EXPECT_EQ(VerifyForPurpose(leaf(), certificate_.get(), X509_PURPOSE_SSL_SERVER),
            X509_V_ERR_INVALID_PURPOSE);
}

TEST_F(ClientCertificateTest, CannotActAsACABelowTheIssuingCA) {
  // Path length 0: a certificate signed by the client's key does not chain.
  CertificateTemplate tmpl = CATemplate(kNow);
  // Makes the lower certificate an ordinary client certificate, so that its issuer is what sets it
  // apart from a valid one.
  tmpl.is_ca = false;
  tmpl.extended_key_usage = ExtendedKeyUsage::kClientAuth;
  tmpl.key_usage = {KeyUsage::kDigitalSignature};
  EvpPkeyPtr client_key = ParsePkcs8Pem(client_.key_pem);
  EvpPkeyPtr key = GenerateKey(KeyType::kP256);
  X509Ptr below = MakeCertificate(tmpl, key.get(), leaf(), client_key.get());

  // The leaf itself chains; the certificate below it must not.
  ASSERT_EQ(VerifyChain(leaf(), certificate_.get(), nullptr, 0), X509_V_OK);
  // Accepts any error code, because several rules forbid this chain and which one OpenSSL reports
  // first does not matter here.
  EXPECT_NE(VerifyChain(below.get(), certificate_.get(), leaf(), 0), X509_V_OK);
}

TEST_F(IssuingCATest, SeveralOrganizationsShareOneRelativeDistinguishedName) {
  auto client =
      GenerateClientCertificate(ca_.cert_pem, ca_.key_pem, "ops", {"team-b", "team-a"}, kNow);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto chain = ParseCertificates(client->chain_pem);
  ASSERT_EQ(chain.size(), 2u);
  // DER sorts the values of a set, so the parsed order need not be the
  // list order; both values sit in the first RDN and the common name after.
  const std::vector<NameEntry> entries = NameEntries(X509_get_subject_name(chain[0].get()));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].rdn, 0);
  EXPECT_EQ(entries[1].rdn, 0);
  // A set makes the comparison independent of order. The three entries have the RDN indexes 0, 0
  // and 1.
  std::set<std::string> organizations = {entries[0].value, entries[1].value};
  EXPECT_EQ(organizations, (std::set<std::string>{"team-a", "team-b"}));
  EXPECT_EQ(entries[2], (NameEntry{NID_commonName, "ops", 1}));
}

TEST_F(IssuingCATest, ClientValidityEndsWithAnEarlierCA) {
  // Issued 3650 days before kNow + 30 days, so this CA is already valid at kNow and ends 30 days
  // later. The client's usual 365 days must then be cut to 30.
  auto short_ca = GenerateIssuingCA("short CA", kNow + absl::Hours(24 * 30) - absl::Hours(87600));
  ASSERT_TRUE(short_ca.has_value());
  auto client = GenerateClientCertificate(short_ca->cert_pem, short_ca->key_pem, "admin", {}, kNow);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto chain = ParseCertificates(client->chain_pem);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(NotAfter(chain[0].get()), kNow + absl::Hours(24 * 30));
  EXPECT_EQ(NotAfter(chain[0].get()), NotAfter(chain[1].get()));
}

TEST(CertificateNotAfter, TakesTheEarlierEnd) {
  // The CA outlives the client here, ends at the same moment in the next line, and ends first in
  // the last, where 100 hours win over 8760.
  EXPECT_EQ(CertificateNotAfter(kNow, kNow + absl::Hours(87600)), kNow + absl::Hours(8760));
  EXPECT_EQ(CertificateNotAfter(kNow, kNow + absl::Hours(8760)), kNow + absl::Hours(8760));
  EXPECT_EQ(CertificateNotAfter(kNow, kNow + absl::Hours(100)), kNow + absl::Hours(100));
}

TEST_F(IssuingCATest, ChainCarriesTheCAsDerWithoutPemHeaders) {
  auto der = CertificateDer(certificate_.get()).value();
  // Text before and after a PEM block is legal. The chain must be encoded anew from the DER and
  // not copy the input, or these words would reach the output.
  const std::string decorated = "issued by ops\n" + ca_.cert_pem + "trailing words\n";
  auto client = GenerateClientCertificate(decorated, ca_.key_pem, "admin", {}, kNow);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto chain = ParseCertificates(client->chain_pem);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(CertificateDer(chain[1].get()).value(), der);
  EXPECT_THAT(client->chain_pem, ::testing::Not(HasSubstr("issued by ops")));
}

TEST_F(IssuingCATest, CopiesTheOrganizations) {
  std::vector<std::string> organizations = {"nimb:admin"};
  auto client = GenerateClientCertificate(ca_.cert_pem, ca_.key_pem, "admin", organizations, kNow);
  // Changes the caller's list after the call; the certificate must still hold the value from the
  // time of issue.
  organizations[0] = "changed";
  ASSERT_TRUE(client.has_value());
  auto chain = ParseCertificates(client->chain_pem);
  EXPECT_EQ(NameEntries(X509_get_subject_name(chain[0].get()))[0].value, "nimb:admin");
}

// One row of the failure table. `pair` selects the CA material the test feeds in, `message` is the
// complete expected error text, and `name` becomes the test's suffix, so it must be a valid
// identifier part.
struct ClientFailureCase {
  std::string name;
  std::string common_name;
  enum Pair { kOwn, kForeignKey, kLeafAsCA, kGarbage } pair;
  std::string message;
};

// The CA fixture is already a gtest Test, so parameters come in through WithParamInterface;
// TestWithParam would add a second Test base.
class ClientFailureTest : public IssuingCATest,
                          public ::testing::WithParamInterface<ClientFailureCase> {};

TEST_P(ClientFailureTest, FailsWithTheDocumentedMessage) {
  const ClientFailureCase& c = GetParam();
  std::string cert_pem = ca_.cert_pem;
  std::string key_pem = ca_.key_pem;
  switch (c.pair) {
    case ClientFailureCase::kOwn:
      break;
    case ClientFailureCase::kForeignKey:
      // Both halves are well formed on their own, but they belong to different CAs.
      key_pem = GenerateIssuingCA("other", kNow).value().key_pem;
      break;
    case ClientFailureCase::kLeafAsCA: {
      auto leaf = GenerateClientCertificate(ca_.cert_pem, ca_.key_pem, "leaf", {}, kNow).value();
      // The chain holds the leaf and then the real CA, while the key fits only the leaf. Expecting
      // "not a signing CA" instead of a key mismatch shows that the first certificate is taken as
      // the issuer.
      cert_pem = leaf.chain_pem;
      key_pem = leaf.key_pem;
      break;
    }
    case ClientFailureCase::kGarbage:
      cert_pem = "not a certificate";
      break;
  }
  auto client = GenerateClientCertificate(cert_pem, key_pem, c.common_name, {"nimb:admin"}, kNow);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().message(), c.message);
  // Error messages must not echo the PEM input, which may include a private key.
  EXPECT_THAT(client.error().message(), ::testing::Not(HasSubstr("BEGIN")));
}

// The first row combines an empty name with a garbage certificate; getting the name's message
// proves that the name is checked before the key pair is loaded.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientFailureTest,
    ::testing::Values(ClientFailureCase{"EmptyCommonNameFirst", "", ClientFailureCase::kGarbage,
                                        "client certificate common name is empty"},
                      ClientFailureCase{"KeyOfAnotherCA", "admin", ClientFailureCase::kForeignKey,
                                        "load issuing CA key pair: key values mismatch"},
                      ClientFailureCase{"LeafGivenAsCA", "admin", ClientFailureCase::kLeafAsCA,
                                        "issuing certificate is not a signing CA"},
                      ClientFailureCase{
                          "NoCertificate", "admin", ClientFailureCase::kGarbage,
                          "load issuing CA key pair: no CERTIFICATE PEM block in the certificate "
                          "input"}),
    [](const auto& info) { return info.param.name; });

TEST(GenerateClientCertificate, RefusesACAWithoutCertificateSigning) {
  CertificateTemplate tmpl = CATemplate(kNow);
  // The one change to a template that ForeignCATest signs with successfully, so the refusal comes
  // from the missing certificate signing usage.
  tmpl.key_usage = {KeyUsage::kDigitalSignature};
  EvpPkeyPtr key = GenerateKey(KeyType::kP256);
  const std::string cert_pem = CertificatePem(MakeCertificate(tmpl, key.get()).get());
  auto client =
      GenerateClientCertificate(cert_pem, testing::Pkcs8KeyPem(key.get()), "admin", {}, kNow);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().message(), "issuing certificate is not a signing CA");
}

// A CA not made by this factory. `traditional_pem` picks the older key block specific to the
// algorithm over PKCS#8, and `signature_nid` is the algorithm expected on the issued leaf.
struct ForeignCACase {
  std::string name;
  KeyType key_type;
  bool traditional_pem;
  int signature_nid;
};

class ForeignCATest : public ::testing::TestWithParam<ForeignCACase> {};

TEST_P(ForeignCATest, SignsWithTheKeysUsualAlgorithm) {
  const ForeignCACase& c = GetParam();
  EvpPkeyPtr key = GenerateKey(c.key_type);
  X509Ptr ca = MakeCertificate(CATemplate(kNow), key.get());
  const std::string key_pem =
      c.traditional_pem ? testing::TraditionalKeyPem(key.get()) : testing::Pkcs8KeyPem(key.get());
  auto client = GenerateClientCertificate(CertificatePem(ca.get()), key_pem, "admin", {}, kNow);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto chain = ParseCertificates(client->chain_pem);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(X509_get_signature_nid(chain[0].get()), c.signature_nid);
  EXPECT_EQ(X509_verify(chain[0].get(), key.get()), 1);
  // The template CA ends 24 hours after kNow, so the cap on the client's validity applies to
  // foreign CAs too.
  EXPECT_EQ(NotAfter(chain[0].get()), kNow + absl::Hours(24));
}

// The P-384 row expects SHA-256, so the digest does not grow with the curve. Ed25519 has no
// separately chosen digest and thus a NID of its own.
INSTANTIATE_TEST_SUITE_P(
    Table, ForeignCATest,
    ::testing::Values(ForeignCACase{"Rsa", KeyType::kRsa2048, false, NID_sha256WithRSAEncryption},
                      ForeignCACase{"RsaPkcs1", KeyType::kRsa2048, true,
                                    NID_sha256WithRSAEncryption},
                      ForeignCACase{"P384Sec1", KeyType::kP384, true, NID_ecdsa_with_SHA256},
                      ForeignCACase{"Ed25519", KeyType::kEd25519, false, NID_ED25519}),
    [](const auto& info) { return info.param.name; });

TEST_F(IssuingCATest, ServerCertificateNamesItsHostsAndServesOnly) {
  auto server = IssueServerCertificate(ca_.cert_pem, ca_.key_pem, "node-1", {"node-1.example"},
                                       {"127.0.0.1", "::1"}, kNow);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  auto chain = ParseCertificates(server->chain_pem);
  ASSERT_EQ(chain.size(), 2u);
  X509* leaf = chain[0].get();
  // A name length of 0 tells OpenSSL to measure the string itself. With DNS names present, the
  // host check ignores the common name "node-1".
  EXPECT_EQ(X509_check_host(leaf, "node-1.example", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(leaf, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(leaf, "::1", 0), 1);
  EXPECT_EQ(X509_check_host(leaf, "node-2.example", 0, 0, nullptr), 0);
  EXPECT_EQ(VerifyForPurpose(leaf, certificate_.get(), X509_PURPOSE_SSL_SERVER), X509_V_OK);
  EXPECT_EQ(VerifyForPurpose(leaf, certificate_.get(), X509_PURPOSE_SSL_CLIENT),
            X509_V_ERR_INVALID_PURPOSE);
  EXPECT_EQ(NotAfter(leaf), kNow + absl::Hours(8760));
}

TEST_F(IssuingCATest, ServerCertificateRefusesAMalformedAddress) {
  auto server =
      IssueServerCertificate(ca_.cert_pem, ca_.key_pem, "node-1", {}, {"300.0.0.1"}, kNow);
  ASSERT_FALSE(server.has_value());
  // 300 does not fit an octet. Each layer puts its context in front, so the text reads from the
  // outer operation to the cause.
  EXPECT_EQ(server.error().message(),
            "issue server certificate: create certificate: invalid IP address \"300.0.0.1\"");
}

TEST(GenerateSelfSignedServerCertificate, IsItsOwnIssuer) {
  auto server =
      GenerateSelfSignedServerCertificate("maintenance", {"localhost"}, {"127.0.0.1"}, kNow);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  auto chain = ParseCertificates(server->chain_pem);
  ASSERT_EQ(chain.size(), 1u);
  X509* certificate = chain[0].get();
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)),
            0);
  // Equal names only claim self-issue; the signature check with the certificate's own key proves
  // it.
  EXPECT_EQ(X509_verify(certificate, X509_get0_pubkey(certificate)), 1);
  EXPECT_EQ(X509_get_extended_key_usage(certificate), XKU_SSL_SERVER);
  EXPECT_EQ(X509_check_ip_asc(certificate, "127.0.0.1", 0), 1);
  // There is no separate issuer to point at, so the extension must be missing altogether, not
  // merely empty.
  EXPECT_FALSE(FindExtension(certificate, NID_authority_key_identifier).present);
  EvpPkeyPtr key = ParsePkcs8Pem(server->key_pem);
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(certificate, key.get()), 1);
}

TEST(RandomSerialNumber, DrawsDistinctSerialsBelow2To128) {
  std::set<SerialNumber> serials;
  for (int i = 0; i < 10000; ++i) serials.insert(RandomSerialNumber().value());
  // The set drops duplicates, so a full count means no repeat. With uniform 128-bit serials the
  // chance of one in 10000 draws is about 1.5e-31, so a failure points at the generator.
  EXPECT_EQ(serials.size(), 10000u);
}

TEST(CreateCertificate, EncodesExtremeSerialsAsPositiveIntegers) {
  EvpPkeyPtr key = GenerateKey(KeyType::kP256);
  // DER integers are signed: 0x80 and 0xff set the top bit and need a leading zero byte, or they
  // would read as negative. Sixteen 0xff bytes, 2^128 - 1, thus take 17 bytes. 0x00 gives the
  // serial zero, and 0x01 needs no padding.
  for (unsigned char fill : {0x00, 0x01, 0x80, 0xff}) {
    CertificateTemplate tmpl = CATemplate(kNow);
    tmpl.serial.fill(fill);
    X509Ptr certificate = MakeCertificate(tmpl, key.get());
    // Round-trip through DER so that the encoded INTEGER is what is read.
    auto reparsed = ParseCertificates(CertificatePem(certificate.get()));
    ASSERT_EQ(reparsed.size(), 1u);
    BignumPtr serial = Serial(reparsed[0].get());
    // Reads the 16 template bytes as an unsigned big-endian number, which fixes the byte order the
    // encoder must use.
    BignumPtr expected(BN_bin2bn(tmpl.serial.data(), 16, nullptr));
    EXPECT_EQ(BN_cmp(serial.get(), expected.get()), 0) << int{fill};
    EXPECT_FALSE(BN_is_negative(serial.get()));
  }
}

}  // namespace
}  // namespace nimb::pki
