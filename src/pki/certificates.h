// The certificate factory of a cluster: its self-signed issuing CA, the
// client certificates that CA signs for operators, and server certificates
// for machines' API endpoints (issued by the CA, or self-signed for a
// machine that has no CA yet). Inputs and outputs are PEM texts; keys are
// fresh ECDSA P-256 keys in PKCS#8 "PRIVATE KEY" blocks. The moment of issue
// is passed in so that all certificates of one run share it.
//
// Thread-safety: no shared state; all functions may run concurrently.
#ifndef NIMB_PKI_CERTIFICATES_H_
#define NIMB_PKI_CERTIFICATES_H_

#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "src/base/error.h"

namespace nimb::pki {

struct CertificateAuthority {
  std::string cert_pem;
  std::string key_pem;
};

struct IssuedCertificate {
  std::string chain_pem;  // the new certificate, then the issuer's if any
  std::string key_pem;
};

// A CA valid from now - 5 minutes to now + 3650 days, allowed to sign end
// entity certificates only (path length 0).
Expected<CertificateAuthority> GenerateIssuingCA(std::string_view common_name, absl::Time now);

// A client-authentication certificate signed by the given CA (any CA key
// pair in PEM form), valid from now - 5 minutes for 365 days but never
// beyond the CA. The subject holds `organizations` in one relative
// distinguished name, then the common name.
Expected<IssuedCertificate> GenerateClientCertificate(std::string_view ca_cert_pem,
                                                      std::string_view ca_key_pem,
                                                      std::string_view common_name,
                                                      const std::vector<std::string>& organizations,
                                                      absl::Time now);

// As GenerateClientCertificate, but valid for `lifetime` from now (never
// beyond the CA): for credentials handed out for one task, such as a
// temporary kubeconfig.
Expected<IssuedCertificate> GenerateShortLivedClientCertificate(
    std::string_view ca_cert_pem, std::string_view ca_key_pem, std::string_view common_name,
    const std::vector<std::string>& organizations, absl::Time now, absl::Duration lifetime);

// A server-authentication certificate for the given DNS names and IP
// addresses, signed by the given CA, with the validity of a client
// certificate.
Expected<IssuedCertificate> IssueServerCertificate(std::string_view ca_cert_pem,
                                                   std::string_view ca_key_pem,
                                                   std::string_view common_name,
                                                   const std::vector<std::string>& dns_names,
                                                   const std::vector<std::string>& ip_addresses,
                                                   absl::Time now);

// A self-signed server certificate, as a machine in maintenance mode
// presents before it has a CA; the chain is the one certificate.
Expected<IssuedCertificate> GenerateSelfSignedServerCertificate(
    std::string_view common_name, const std::vector<std::string>& dns_names,
    const std::vector<std::string>& ip_addresses, absl::Time now);

// The client's end of validity: now + 365 days, or the CA's end if that is
// earlier.
absl::Time CertificateNotAfter(absl::Time now, absl::Time ca_not_after);

}  // namespace nimb::pki

#endif  // NIMB_PKI_CERTIFICATES_H_
