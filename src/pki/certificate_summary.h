// What an operator needs to know about a certificate to judge it as a
// credential: whose it is (common name and organizations, which the daemon
// reads as the holder's groups) and when it is valid. Read from the first
// certificate of a PEM text, such as a client certificate chain or a
// context's trusted CA.
//
// Thread-safety: pure functions.
#ifndef NIMB_PKI_CERTIFICATE_SUMMARY_H_
#define NIMB_PKI_CERTIFICATE_SUMMARY_H_

#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "src/base/error.h"
#include "src/pki/openssl.h"

namespace nimb::pki {

struct CertificateSummary {
  std::string common_name = {};  // empty when the subject has none
  // Sorted: they share one relative distinguished name, a set whose DER
  // encoding keeps no order of issue.
  std::vector<std::string> organizations = {};
  absl::Time not_before = {};
  absl::Time not_after = {};
};

// The summary of a certificate that ParseCertificateDer accepted.
CertificateSummary Summarize(const X509* certificate);

// The summary of the first CERTIFICATE block of `pem`; fails with
// "no certificate found" when there is none, or with the parse error.
Expected<CertificateSummary> SummarizeFirstCertificate(std::string_view pem);

// The DER of every CERTIFICATE block of `pem`, in order.
std::vector<std::string> CertificateBlocksDer(std::string_view pem);

// The SHA-256 digest of a certificate's DER as upper-case hexadecimal
// byte pairs joined by colons ("AB:01:..."), as certificate tools show a
// fingerprint.
std::string CertificateFingerprint(std::string_view der);

// Times as RFC 3339 in UTC to the second ("2027-12-16T10:00:00Z"), the way
// validity is shown to operators.
std::string Rfc3339(absl::Time time);

}  // namespace nimb::pki

#endif  // NIMB_PKI_CERTIFICATE_SUMMARY_H_
