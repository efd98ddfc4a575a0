// Server key pinning for machines reached in maintenance mode, before they
// hold a certificate from the operator's CA. The fingerprint of a
// certificate is the SHA-256 digest of its DER SubjectPublicKeyInfo, so a
// pin survives certificate renewals that keep the key pair.
//
// Thread-safety: SPKIFingerprintVerifier is immutable after creation;
// Verify may run concurrently for any number of handshakes.
#ifndef NIMB_PKI_SPKI_FINGERPRINT_H_
#define NIMB_PKI_SPKI_FINGERPRINT_H_

#include <openssl/sha.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace nimb::pki {

// The fingerprint of the first certificate of `cert_pem` as 64 lower-case
// hexadecimal digits.
Expected<std::string> SPKIFingerprint(std::string_view cert_pem);

// The check run after each maintenance-mode handshake.
class SPKIFingerprintVerifier {
 public:
  // `peer_chain_pem` holds the certificates the peer presented, leaf first,
  // each as PEM. Only the leaf's public key is compared.
  Error Verify(const std::vector<std::string>& peer_chain_pem) const;

 private:
  friend Expected<SPKIFingerprintVerifier> NewSPKIFingerprintVerifier(std::string_view fingerprint);
  using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;
  explicit SPKIFingerprintVerifier(const Digest& expected) : expected_(expected) {}

  Digest expected_;
};

// `fingerprint` must be exactly 64 hexadecimal digits, in either case,
// without separators or white space.
Expected<SPKIFingerprintVerifier> NewSPKIFingerprintVerifier(std::string_view fingerprint);

}  // namespace nimb::pki

#endif  // NIMB_PKI_SPKI_FINGERPRINT_H_
