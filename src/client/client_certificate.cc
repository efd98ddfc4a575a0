#include "src/client/client_certificate.h"

#include <cstdint>

#include "absl/strings/str_cat.h"
#include "src/base/text.h"
#include "src/client/credential.h"

namespace nimb::client {
namespace {

std::string Subject(std::string_view context) {
  return absl::StrCat("client certificate of context ", Quote(context));
}

// "12 days", "1 day", "5 hours", "20 minutes": the largest whole unit.
std::string Remaining(absl::Duration left) {
  auto count = [](int64_t n, const char* unit) {
    return absl::StrCat(n, " ", unit, n == 1 ? "" : "s");
  };
  if (left >= absl::Hours(24)) return count(left / absl::Hours(24), "day");
  if (left >= absl::Hours(1)) return count(left / absl::Hours(1), "hour");
  return count(left / absl::Minutes(1), "minute");
}

}  // namespace

Expected<ClientCertificate> ReadClientCertificate(std::string_view ca_value,
                                                  std::string_view certificate_value) {
  Expected<std::string> certificate_pem = DecodeCredential(certificate_value);
  if (!certificate_pem) {
    return Unexpected(Error::Wrap("decode client certificate", certificate_pem.error()));
  }
  if (certificate_pem->empty()) return Unexpected(Error::New("context has no client certificate"));
  Expected<pki::CertificateSummary> summary = pki::SummarizeFirstCertificate(*certificate_pem);
  if (!summary) return Unexpected(Error::Wrap("parse client certificate", summary.error()));
  ClientCertificate result{.certificate = *std::move(summary)};
  // The CA's end is shown beside the certificate's; a CA that does not read
  // leaves it out, as the handshake will say what is wrong with it.
  if (Expected<std::string> ca_pem = DecodeCredential(ca_value)) {
    if (Expected<pki::CertificateSummary> ca = pki::SummarizeFirstCertificate(*ca_pem)) {
      result.ca_not_after = ca->not_after;
    }
  }
  return result;
}

Error CheckValidity(std::string_view context, const pki::CertificateSummary& certificate,
                    absl::Time now) {
  std::string message;
  if (now > certificate.not_after) {
    message = absl::StrCat(Subject(context), " expired on ", pki::Rfc3339(certificate.not_after));
  } else if (now < certificate.not_before) {
    message = absl::StrCat(Subject(context), " is not valid before ",
                           pki::Rfc3339(certificate.not_before));
  } else {
    return Error();
  }
  return Error::WithPayload(std::move(message), ClientCertificateOutOfDate{std::string(context)});
}

std::optional<std::string> ExpiryWarning(std::string_view context,
                                         const pki::CertificateSummary& certificate,
                                         absl::Time now) {
  if (now < certificate.not_before || now > certificate.not_after) return std::nullopt;
  absl::Duration left = certificate.not_after - now;
  if (left > kExpiryWarningWindow) return std::nullopt;
  return absl::StrCat("warning: ", Subject(context), " expires in ", Remaining(left));
}

}  // namespace nimb::client
