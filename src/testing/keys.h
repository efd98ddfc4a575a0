// Certificate and key material for tests, made in-process: keys of every
// supported kind in their PEM encodings, certificates from arbitrary
// templates, and parsing of PEM chains for inspection.
//
// Thread-safety: pure functions. Failures throw, which fails the calling
// test.
#ifndef NIMB_TESTING_KEYS_H_
#define NIMB_TESTING_KEYS_H_

#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "src/pki/certificate_builder.h"
#include "src/pki/openssl.h"

namespace nimb::pki::testing {

enum class KeyType { kP256, kP384, kRsa2048, kEd25519, kX25519 };

EvpPkeyPtr GenerateKey(KeyType type);

// "PRIVATE KEY" (PKCS#8).
std::string Pkcs8KeyPem(const EVP_PKEY* key);
// "EC PRIVATE KEY" (SEC 1) or "RSA PRIVATE KEY" (PKCS#1).
std::string TraditionalKeyPem(const EVP_PKEY* key);

// A template for a valid CA around `now`, as GenerateIssuingCA makes it.
CertificateTemplate CATemplate(absl::Time now);

// A certificate for `key` from `tmpl`, self-signed with `key` or, if given,
// signed by `issuer` with `issuer_key`.
X509Ptr MakeCertificate(const CertificateTemplate& tmpl, EVP_PKEY* key, X509* issuer = nullptr,
                        EVP_PKEY* issuer_key = nullptr);
std::string CertificatePem(const X509* certificate);

// Every CERTIFICATE block of `pem`, parsed.
std::vector<X509Ptr> ParseCertificates(std::string_view pem);

}  // namespace nimb::pki::testing

#endif  // NIMB_TESTING_KEYS_H_
