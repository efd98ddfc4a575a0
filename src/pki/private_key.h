// Private keys: parsing of the three DER encodings a PEM private key block
// may hold, PKCS#8 and SubjectPublicKeyInfo encoding, and generation of the
// P-256 keys that new certificates get.
//
// The accepted algorithms are those the machines' API can use: ECDSA on the
// NIST curves P-224, P-256, P-384 and P-521, RSA, Ed25519 and X25519. Other
// keys that OpenSSL could read are refused as unsupported.
//
// Thread-safety: pure functions; the random source is thread-safe.
#ifndef NIMB_PKI_PRIVATE_KEY_H_
#define NIMB_PKI_PRIVATE_KEY_H_

#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/pki/openssl.h"

namespace nimb::pki {

// An elliptic-curve private key in SEC 1 form ("EC PRIVATE KEY").
Expected<EvpPkeyPtr> ParseSec1PrivateKey(std::string_view der);
// An RSA private key in PKCS#1 form ("RSA PRIVATE KEY").
Expected<EvpPkeyPtr> ParsePkcs1PrivateKey(std::string_view der);
// An unencrypted PKCS#8 private key ("PRIVATE KEY").
Expected<EvpPkeyPtr> ParsePkcs8PrivateKey(std::string_view der);

// The key as unencrypted PKCS#8 DER.
Expected<std::string> MarshalPkcs8PrivateKey(const EVP_PKEY* key);
// The public half of `key` as DER SubjectPublicKeyInfo.
Expected<std::string> MarshalPublicKeyInfo(const EVP_PKEY* key);

// A fresh ECDSA key on P-256 from the cryptographic random source.
Expected<EvpPkeyPtr> GenerateP256Key();

}  // namespace nimb::pki

#endif  // NIMB_PKI_PRIVATE_KEY_H_
