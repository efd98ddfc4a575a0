// X.509 certificate helpers shared by the certificate generators and the
// machine configuration checks: strict DER parsing, DER encoding, the
// validity period as absl::Time and the SubjectPublicKeyInfo bytes.
//
// Thread-safety: functions on distinct certificates may run concurrently;
// a parsed certificate may be read by several threads once parsed.
#ifndef NIMB_PKI_X509_H_
#define NIMB_PKI_X509_H_

#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "src/base/error.h"
#include "src/pki/openssl.h"

namespace nimb::pki {

// Exactly one DER certificate: trailing bytes, malformed extensions or
// validity times are errors, as they would make later checks unreliable.
Expected<X509Ptr> ParseCertificateDer(std::string_view der);

Expected<std::string> CertificateDer(const X509* certificate);

// The validity bounds of a certificate that ParseCertificateDer accepted.
absl::Time NotBefore(const X509* certificate);
absl::Time NotAfter(const X509* certificate);

// The certificate's DER SubjectPublicKeyInfo as it stands in the
// certificate.
Expected<std::string> SubjectPublicKeyInfoDer(const X509* certificate);

}  // namespace nimb::pki

#endif  // NIMB_PKI_X509_H_
