// CertificateTemplate describes a certificate to be made, and
// CreateCertificate turns it into a signed X.509 v3 certificate. All
// certificate kinds of this module (issuing CA, client, server) go through
// here so that serials, names, validity and key identifiers are made one
// way.
//
// Thread-safety: pure functions; the random source is thread-safe.
#ifndef NIMB_PKI_CERTIFICATE_BUILDER_H_
#define NIMB_PKI_CERTIFICATE_BUILDER_H_

#include <array>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "src/base/error.h"
#include "src/pki/openssl.h"

namespace nimb::pki {

// A serial number as 16 big-endian bytes: every value below 2^128.
using SerialNumber = std::array<unsigned char, 16>;

// Bit positions of the key usage extension (RFC 5280, 4.2.1.3).
enum class KeyUsage { kDigitalSignature = 0, kKeyCertSign = 5, kCrlSign = 6 };

enum class ExtendedKeyUsage { kNone, kClientAuth, kServerAuth };

struct CertificateTemplate {
  SerialNumber serial{};
  std::string common_name{};
  // Held together in one relative distinguished name before the common name.
  std::vector<std::string> organizations{};
  absl::Time not_before{};
  absl::Time not_after{};
  // A CA gets critical basic constraints with path length 0 and a subject
  // key identifier (RFC 7093 method 1).
  bool is_ca = false;
  std::vector<KeyUsage> key_usage{};  // critical when present
  ExtendedKeyUsage extended_key_usage = ExtendedKeyUsage::kNone;
  std::vector<std::string> dns_names{};
  std::vector<std::string> ip_addresses{};
};

// Draws a serial number uniformly from [0, 2^128) with the cryptographic
// random source.
Expected<SerialNumber> RandomSerialNumber();

// Signs a certificate for `subject_key` with `signer`. A null `issuer` makes
// it self-signed; otherwise the issuer's subject becomes the issuer name and
// the issuer's subject key identifier, if any, the authority key identifier.
// The digest is the signer's usual one (SHA-256 for P-256 and RSA keys, none
// for Ed25519).
Expected<X509Ptr> CreateCertificate(const CertificateTemplate& tmpl, EVP_PKEY* subject_key,
                                    X509* issuer, EVP_PKEY* signer);

}  // namespace nimb::pki

#endif  // NIMB_PKI_CERTIFICATE_BUILDER_H_
