/*
 * Makes keys and certificates for tests and converts them to and from PEM, using OpenSSL and the
 * project's own PKI functions. Failures become exceptions, through Require or directly, so callers
 * get plain values. A usual path is GenerateKey, CATemplate, MakeCertificate and then
 * CertificatePem.
 */
#include "src/testing/keys.h"

#include <openssl/pem.h>

#include <stdexcept>

#include "src/pki/pem.h"
#include "src/pki/private_key.h"
#include "src/pki/x509.h"

namespace nimb::pki::testing {
namespace {

template <class T>
T Require(Expected<T> value) {
  if (!value) throw std::runtime_error(value.error().message());
  return std::move(*value);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The data belongs to the BIO and is not NUL-terminated, so it is copied by its size while the
  // BIO lives.
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

EvpPkeyPtr GenerateKey(KeyType type) {
  EVP_PKEY* key = nullptr;
  switch (type) {
    case KeyType::kP256:
      key = EVP_EC_gen("P-256");
      break;
    case KeyType::kP384:
      key = EVP_EC_gen("P-384");
      break;
    case KeyType::kRsa2048:
      key = EVP_RSA_gen(2048);
      break;
    case KeyType::kEd25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case KeyType::kX25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
      break;
  }
  if (key == nullptr) throw std::runtime_error("key generation failed");
  return EvpPkeyPtr(key);
}

std::string Pkcs8KeyPem(const EVP_PKEY* key) {
  return Require(EncodePemBlock("PRIVATE KEY", Require(MarshalPkcs8PrivateKey(key))));
}

std::string TraditionalKeyPem(const EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher or passphrase is given, so the key is written unencrypted.
  if (PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) !=
      1) {
    throw std::runtime_error("cannot write traditional private key");
  }
  return BioText(bio.get());
}

CertificateTemplate CATemplate(absl::Time now) {
  return CertificateTemplate{
      .serial = Require(RandomSerialNumber()),
      .common_name = "test CA",
      .not_before = now - absl::Minutes(5),
      .not_after = now + absl::Hours(24),
      .is_ca = true,
      .key_usage = {KeyUsage::kDigitalSignature, KeyUsage::kKeyCertSign, KeyUsage::kCrlSign}};
}

X509Ptr MakeCertificate(const CertificateTemplate& tmpl, EVP_PKEY* key, X509* issuer,
                        EVP_PKEY* issuer_key) {
  // Without an issuer the certificate is self-signed: its own key signs, and issuer_key is
  // ignored.
  return Require(CreateCertificate(tmpl, key, issuer, issuer ? issuer_key : key));
}

std::string CertificatePem(const X509* certificate) {
  return Require(EncodePemBlock("CERTIFICATE", Require(CertificateDer(certificate))));
}

std::vector<X509Ptr> ParseCertificates(std::string_view pem) {
  std::vector<X509Ptr> certificates;
  for (auto block = DecodePemBlock(pem); block; block = DecodePemBlock(block->rest)) {
    // Blocks of other types, such as a key in the same text, are passed over; text without a block
    // gives an empty vector.
    if (block->type == "CERTIFICATE") {
      certificates.push_back(Require(ParseCertificateDer(block->bytes)));
    }
  }
  return certificates;
}

}  // namespace nimb::pki::testing
