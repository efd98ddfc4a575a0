/*
 * Issues the module's certificates as PEM: an issuing CA, and client and server leaves signed by
 * that CA or, for one kind of server certificate, by their own key. The public functions check the
 * common name and fill a template. IssueFromCA then parses the CA, adds the serial number and end
 * of validity, and passes the template to IssueKeyPair, which makes a new P-256 key, has the
 * certificate signed and encodes both. Nothing is kept between calls: the CA arrives as PEM each
 * time, and the current time is a parameter.
 */
#include "src/pki/certificates.h"

#include <algorithm>
#include <utility>

#include "src/pki/certificate_builder.h"
#include "src/pki/key_pair.h"
#include "src/pki/pem.h"
#include "src/pki/private_key.h"
#include "src/pki/x509.h"

namespace nimb::pki {
namespace {

// Start of validity before the moment of issue, for clocks running behind.
constexpr absl::Duration kBackdate = absl::Minutes(5);
// 87600 hours are 3650 days, ten years of 365 days.
constexpr absl::Duration kCALifetime = absl::Hours(87600);
// 8760 hours are 365 days.
constexpr absl::Duration kLeafLifetime = absl::Hours(8760);

constexpr std::string_view kCertificateBlock = "CERTIFICATE";
constexpr std::string_view kPrivateKeyBlock = "PRIVATE KEY";

// A CA that ParseIssuingCA accepted, ready to sign. The DER is kept beside the parsed certificate
// so that the issued chain repeats the CA's bytes exactly as they were loaded.
struct ParsedIssuingCA {
  std::string certificate_der;
  X509Ptr certificate;
  EvpPkeyPtr key;
};

// Loads the CA and refuses one that may not sign certificates, so a leaf certificate with its key
// cannot be used as an issuer. When `cert_pem` holds several certificates, only the first is used.
Expected<ParsedIssuingCA> ParseIssuingCA(std::string_view cert_pem, std::string_view key_pem) {
  auto pair = LoadKeyPair(cert_pem, key_pem);
  if (!pair) return Unexpected(Error::Wrap("load issuing CA key pair", pair.error()));
  auto certificate = ParseCertificateDer(pair->certificates_der.front());
  if (!certificate) {
    return Unexpected(Error::Wrap("parse issuing CA certificate", certificate.error()));
  }
  // Both conditions must hold: the CA flag from basic constraints, and a key usage extension that
  // is present and includes certificate signing. GenerateIssuingCA sets both, so its output
  // passes.
  const uint32_t flags = X509_get_extension_flags(certificate->get());
  const bool is_ca = (flags & EXFLAG_CA) != 0;
  // X509_get_key_usage reports every usage for a certificate without the
  // extension; such a certificate may not sign here.
  const bool may_sign_certificates =
      (flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(certificate->get()) & KU_KEY_CERT_SIGN);
  if (!is_ca || !may_sign_certificates) {
    return Unexpected(Error::New("issuing certificate is not a signing CA"));
  }
  return ParsedIssuingCA{.certificate_der = std::move(pair->certificates_der.front()),
                         .certificate = std::move(*certificate),
                         .key = std::move(pair->key)};
}

Expected<std::string> CertificatePem(const X509* certificate) {
  auto der = CertificateDer(certificate);
  if (!der) return Unexpected(der.error());
  return EncodePemBlock(kCertificateBlock, *der);
}

// PKCS #8 is the encoding that the "PRIVATE KEY" label stands for, so the label and the
// marshalling call must change together.
Expected<std::string> PrivateKeyPem(const EVP_PKEY* key) {
  auto der = MarshalPkcs8PrivateKey(key);
  if (!der) return Unexpected(der.error());
  return EncodePemBlock(kPrivateKeyBlock, *der);
}

// Makes a fresh key and its certificate, signed by `issuer` or, without
// one, by the new key itself.
Expected<IssuedCertificate> IssueKeyPair(const CertificateTemplate& tmpl,
                                         const ParsedIssuingCA* issuer) {
  auto key = GenerateP256Key();
  if (!key) return Unexpected(Error::Wrap("generate private key", key.error()));
  X509* issuer_certificate = issuer ? issuer->certificate.get() : nullptr;
  // Without an issuer the new key signs its own certificate; `issuer_certificate` is null in the
  // same case, which makes CreateCertificate use the subject as the issuer name.
  EVP_PKEY* signer = issuer ? issuer->key.get() : key->get();
  auto certificate = CreateCertificate(tmpl, key->get(), issuer_certificate, signer);
  if (!certificate) return Unexpected(Error::Wrap("create certificate", certificate.error()));
  auto chain = CertificatePem(certificate->get());
  if (!chain) return Unexpected(Error::Wrap("create certificate", chain.error()));
  // The chain is leaf first, then its issuer, the order TLS expects. A self-signed certificate
  // stands alone in its chain.
  if (issuer) {
    auto issuer_pem = EncodePemBlock(kCertificateBlock, issuer->certificate_der);
    if (!issuer_pem) return Unexpected(Error::Wrap("create certificate", issuer_pem.error()));
    *chain += *issuer_pem;
  }
  auto key_pem = PrivateKeyPem(key->get());
  if (!key_pem) return Unexpected(Error::Wrap("marshal private key", key_pem.error()));
  return IssuedCertificate{.chain_pem = std::move(*chain), .key_pem = std::move(*key_pem)};
}

// A leaf certificate's template without serial and end of validity.
CertificateTemplate LeafTemplate(std::string_view common_name, absl::Time now,
                                 ExtendedKeyUsage usage) {
  // With `now` at 10:00 validity starts at 09:55. The organizations and alternative names stay
  // empty for the caller to fill, and `is_ca` keeps its default of false.
  return CertificateTemplate{.common_name = std::string(common_name),
                             .not_before = now - kBackdate,
                             .key_usage = {KeyUsage::kDigitalSignature},
                             .extended_key_usage = usage};
}

// Completes `tmpl` with a serial and an end of validity `lifetime` after
// `now` but within the CA's, and issues it from the CA; issuing errors are
// wrapped in `failure_context`.
Expected<IssuedCertificate> IssueFromCA(std::string_view ca_cert_pem, std::string_view ca_key_pem,
                                        CertificateTemplate tmpl, absl::Time now,
                                        absl::Duration lifetime, std::string_view failure_context) {
  // CA and serial number errors are returned as they are; `failure_context` is put only around
  // errors from IssueKeyPair.
  auto ca = ParseIssuingCA(ca_cert_pem, ca_key_pem);
  if (!ca) return Unexpected(ca.error());
  auto serial = RandomSerialNumber();
  if (!serial) return Unexpected(serial.error());
  tmpl.serial = *serial;
  // A leaf must not outlive its CA, or it would stop verifying before its own end date. With a
  // lifetime of 365 days and a CA that ends in 30, the leaf ends in 30 days as well.
  tmpl.not_after = std::min(now + lifetime, NotAfter(ca->certificate.get()));
  auto issued = IssueKeyPair(tmpl, &*ca);
  if (!issued) return Unexpected(Error::Wrap(failure_context, issued.error()));
  return issued;
}

}  // namespace

// Gives the end of validity that IssueFromCA sets for a leaf with the standard lifetime, without
// issuing anything. The two calculations must stay the same. The lifetime counts from `now`, not
// from the backdated start, so a full validity period spans 365 days and 5 minutes.
absl::Time CertificateNotAfter(absl::Time now, absl::Time ca_not_after) {
  return std::min(now + kLeafLifetime, ca_not_after);
}

// Makes a self-signed CA with a new key. It does not go through IssueKeyPair, so its errors name
// the issuing CA, but it follows the same steps: key, serial number, certificate, then PEM for
// both.
Expected<CertificateAuthority> GenerateIssuingCA(std::string_view common_name, absl::Time now) {
  if (common_name.empty()) return Unexpected(Error::New("issuing CA common name is empty"));
  auto key = GenerateP256Key();
  if (!key) return Unexpected(Error::Wrap("generate issuing CA private key", key.error()));
  auto serial = RandomSerialNumber();
  if (!serial) return Unexpected(serial.error());
  const CertificateTemplate tmpl{
      .serial = *serial,
      .common_name = std::string(common_name),
      .not_before = now - kBackdate,
      .not_after = now + kCALifetime,
      .is_ca = true,
      .key_usage = {KeyUsage::kDigitalSignature, KeyUsage::kKeyCertSign, KeyUsage::kCrlSign}};
  // A null issuer with the new key as both subject and signer makes the certificate self-signed.
  auto certificate = CreateCertificate(tmpl, key->get(), nullptr, key->get());
  if (!certificate) {
    return Unexpected(Error::Wrap("create issuing CA certificate", certificate.error()));
  }
  auto cert_pem = CertificatePem(certificate->get());
  if (!cert_pem) return Unexpected(Error::Wrap("create issuing CA certificate", cert_pem.error()));
  auto key_pem = PrivateKeyPem(key->get());
  if (!key_pem) return Unexpected(Error::Wrap("marshal issuing CA private key", key_pem.error()));
  return CertificateAuthority{.cert_pem = std::move(*cert_pem), .key_pem = std::move(*key_pem)};
}

// The short-lived variant with the standard leaf lifetime, so both kinds of client certificate
// share one path and one set of checks.
Expected<IssuedCertificate> GenerateClientCertificate(std::string_view ca_cert_pem,
                                                      std::string_view ca_key_pem,
                                                      std::string_view common_name,
                                                      const std::vector<std::string>& organizations,
                                                      absl::Time now) {
  return GenerateShortLivedClientCertificate(ca_cert_pem, ca_key_pem, common_name, organizations,
                                             now, kLeafLifetime);
}

// `lifetime` is an upper limit, since IssueFromCA shortens it to the CA's end. An empty common
// name is refused before the CA is parsed or a key is made.
Expected<IssuedCertificate> GenerateShortLivedClientCertificate(
    std::string_view ca_cert_pem, std::string_view ca_key_pem, std::string_view common_name,
    const std::vector<std::string>& organizations, absl::Time now, absl::Duration lifetime) {
  if (common_name.empty()) {
    return Unexpected(Error::New("client certificate common name is empty"));
  }
  CertificateTemplate tmpl = LeafTemplate(common_name, now, ExtendedKeyUsage::kClientAuth);
  // These become the subject's organization entries; an empty list leaves them out.
  tmpl.organizations = organizations;
  return IssueFromCA(ca_cert_pem, ca_key_pem, std::move(tmpl), now, lifetime,
                     "issue client certificate");
}

// Follows the client path, with server authentication as the purpose and alternative names in
// place of organizations. The common name is not added to `dns_names`, so a host name that clients
// should verify has to be listed there.
Expected<IssuedCertificate> IssueServerCertificate(std::string_view ca_cert_pem,
                                                   std::string_view ca_key_pem,
                                                   std::string_view common_name,
                                                   const std::vector<std::string>& dns_names,
                                                   const std::vector<std::string>& ip_addresses,
                                                   absl::Time now) {
  if (common_name.empty()) {
    return Unexpected(Error::New("server certificate common name is empty"));
  }
  CertificateTemplate tmpl = LeafTemplate(common_name, now, ExtendedKeyUsage::kServerAuth);
  tmpl.dns_names = dns_names;
  tmpl.ip_addresses = ip_addresses;
  return IssueFromCA(ca_cert_pem, ca_key_pem, std::move(tmpl), now, kLeafLifetime,
                     "issue server certificate");
}

// The server certificate for when there is no CA. IssueFromCA is not used, so the serial number
// and end of validity are set here, and the full 365 days apply because no CA's end can shorten
// them.
Expected<IssuedCertificate> GenerateSelfSignedServerCertificate(
    std::string_view common_name, const std::vector<std::string>& dns_names,
    const std::vector<std::string>& ip_addresses, absl::Time now) {
  if (common_name.empty()) {
    return Unexpected(Error::New("server certificate common name is empty"));
  }
  auto serial = RandomSerialNumber();
  if (!serial) return Unexpected(serial.error());
  CertificateTemplate tmpl = LeafTemplate(common_name, now, ExtendedKeyUsage::kServerAuth);
  tmpl.serial = *serial;
  tmpl.not_after = now + kLeafLifetime;
  tmpl.dns_names = dns_names;
  tmpl.ip_addresses = ip_addresses;
  // The null issuer selects self-signing. The result is still a leaf and not a CA, and `chain_pem`
  // holds this one certificate.
  auto issued = IssueKeyPair(tmpl, nullptr);
  if (!issued) return Unexpected(Error::Wrap("issue server certificate", issued.error()));
  return issued;
}

}  // namespace nimb::pki
