/*
 * Computes SHA-256 digests of certificate public keys and compares them with a pinned one.
 * SPKIFingerprint and Verify both go through LeafKeyDigest, so the value shown to a user and the
 * value checked later are derived the same way. NewSPKIFingerprintVerifier turns the hexadecimal
 * text back into the 32 raw bytes that Verify compares.
 */
#include "src/pki/spki_fingerprint.h"

#include <openssl/crypto.h>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "src/pki/pem.h"
#include "src/pki/x509.h"

namespace nimb::pki {
namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Expected<Digest> LeafKeyDigest(std::string_view cert_pem) {
  auto block = DecodePemBlock(cert_pem);
  // Only the first well-formed block is looked at: a key block ahead of the certificate makes the
  // text fail.
  if (!block || block->type != "CERTIFICATE") {
    return Unexpected(Error::New("no PEM certificate found"));
  }
  auto certificate = ParseCertificateDer(block->bytes);
  if (!certificate) return Unexpected(Error::Wrap("parse certificate", certificate.error()));
  auto key_info = SubjectPublicKeyInfoDer(certificate->get());
  if (!key_info) return Unexpected(key_info.error());
  Digest digest;
  SHA256(reinterpret_cast<const unsigned char*>(key_info->data()), key_info->size(), digest.data());
  return digest;
}

}  // namespace

Expected<std::string> SPKIFingerprint(std::string_view cert_pem) {
  auto digest = LeafKeyDigest(cert_pem);
  if (!digest) return Unexpected(digest.error());
  return absl::BytesToHexString(
      absl::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()));
}

Expected<SPKIFingerprintVerifier> NewSPKIFingerprintVerifier(std::string_view fingerprint) {
  const Error malformed =
      Error::New("SPKI fingerprint must be a 32-byte hexadecimal SHA-256 digest");
  // absl::HexStringToBytes does not reject non-hex characters, so the digits
  // are checked first.
  if (fingerprint.size() != 2 * SHA256_DIGEST_LENGTH) return Unexpected(malformed);
  for (char c : fingerprint) {
    if (!absl::ascii_isxdigit(static_cast<unsigned char>(c))) return Unexpected(malformed);
  }
  const std::string bytes =
      absl::HexStringToBytes(absl::string_view(fingerprint.data(), fingerprint.size()));
  SPKIFingerprintVerifier::Digest expected;
  // The length check fixes bytes at 64 / 2 = 32, exactly the size of the array; std::copy itself
  // checks no bounds.
  std::copy(bytes.begin(), bytes.end(), expected.begin());
  return SPKIFingerprintVerifier(expected);
}

Error SPKIFingerprintVerifier::Verify(const std::vector<std::string>& peer_chain_pem) const {
  // An empty first entry counts as a missing certificate, not as an unreadable one.
  if (peer_chain_pem.empty() || peer_chain_pem.front().empty()) {
    return Error::New("peer did not provide a certificate");
  }
  auto digest = LeafKeyDigest(peer_chain_pem.front());
  if (!digest) return Error::Wrap("read peer certificate", digest.error());
  // CRYPTO_memcmp takes the same time wherever the digests differ; its result tells only equal
  // from unequal, not an order.
  if (CRYPTO_memcmp(digest->data(), expected_.data(), expected_.size()) != 0) {
    return Error::New("peer SPKI fingerprint does not match");
  }
  return Error();
}

}  // namespace nimb::pki
