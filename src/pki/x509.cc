/*
 * Parses certificates from DER and reads their validity and public key info. ParseCertificateDer
 * is stricter than d2i_X509 alone, refusing trailing bytes, invalid extensions and unreadable
 * dates. ToTime serves both its date check and the two validity getters.
 */
#include "src/pki/x509.h"

#include <ctime>
#include <optional>

#include "absl/time/civil_time.h"

namespace nimb::pki {
namespace {

std::optional<absl::Time> ToTime(const ASN1_TIME* time) {
  struct tm fields = {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &fields) != 1) return std::nullopt;
  // struct tm counts years from 1900 and months from 0, so January 2030 arrives as 130 and 0.
  const absl::CivilSecond civil(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday,
                                fields.tm_hour, fields.tm_min, fields.tm_sec);
  return absl::FromCivil(civil, absl::UTCTimeZone());
}

}  // namespace

Expected<X509Ptr> ParseCertificateDer(std::string_view der) {
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr certificate(d2i_X509(nullptr, &data, static_cast<long>(der.size())));
  if (!certificate) {
    return Unexpected(Error::Wrap("malformed certificate", OpenSslError("invalid DER")));
  }
  // d2i_X509 moves data past the bytes it consumed, so anything short of the end is left over.
  if (data != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Unexpected(Error::New("trailing data after certificate"));
  }
  // Asking for the flags makes OpenSSL parse the extensions, which d2i_X509 leaves undecoded.
  if ((X509_get_extension_flags(certificate.get()) & EXFLAG_INVALID) != 0) {
    ClearOpenSslErrors();
    return Unexpected(Error::New("malformed certificate extensions"));
  }
  if (!ToTime(X509_get0_notBefore(certificate.get())) ||
      !ToTime(X509_get0_notAfter(certificate.get()))) {
    ClearOpenSslErrors();
    return Unexpected(Error::New("malformed certificate validity"));
  }
  ClearOpenSslErrors();
  return certificate;
}

Expected<std::string> CertificateDer(const X509* certificate) {
  return EncodeDer(certificate, i2d_X509, "certificate");
}

// An unreadable start becomes the infinite future, and in NotAfter an unreadable end the infinite
// past, so such a certificate never appears valid.
absl::Time NotBefore(const X509* certificate) {
  return ToTime(X509_get0_notBefore(certificate)).value_or(absl::InfiniteFuture());
}

absl::Time NotAfter(const X509* certificate) {
  return ToTime(X509_get0_notAfter(certificate)).value_or(absl::InfinitePast());
}

Expected<std::string> SubjectPublicKeyInfoDer(const X509* certificate) {
  return EncodeDer(X509_get_X509_PUBKEY(certificate), i2d_X509_PUBKEY, "subject public key info");
}

}  // namespace nimb::pki
