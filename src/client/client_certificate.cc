/*
 * Reads a context's client certificate out of its encoded credential, judges it against a time the
 * caller passes in, and words the result for people. Reading yields a summary whose validity
 * bounds feed two separate checks: one gives an error outside the bounds, the other a warning near
 * the end. Both treat the bounds as inclusive, so a certificate gets at most one of the two. Time
 * left is split into units in one place, which keeps the short and the long wording in agreement.
 */
#include "src/client/client_certificate.h"

#include <cstddef>
#include <vector>

#include "absl/strings/str_cat.h"
#include "src/base/text.h"
#include "src/client/credential.h"

namespace nimb::client {
namespace {

std::string Subject(std::string_view context) {
  return absl::StrCat("client certificate of context ", Quote(context));
}

// The units a span left is shown in, rounded as TimeLeftText says.
struct TimeLeftParts {
  // One tier is filled at a time: days alone, hours with minutes, or seconds alone. The rest stay
  // zero, which is how the callers pick the wording.
  size_t days = 0;
  size_t hours = 0;
  size_t minutes = 0;
  size_t seconds = 0;
};

// Adding half a unit before truncating rounds halves up: 90 seconds to the minute becomes 2
// minutes.
absl::Duration RoundedTo(absl::Duration d, absl::Duration unit) {
  return absl::Trunc(d + unit / 2, unit);
}

// The span must not be negative, since the cast to size_t would wrap to a huge count.
size_t WholeUnits(absl::Duration d, absl::Duration unit) { return static_cast<size_t>(d / unit); }

TimeLeftParts SplitTimeLeft(absl::Duration left) {
  // The tier is chosen after rounding, so 23h59m40s becomes one day rather than 24 hours.
  const absl::Duration to_the_minute = RoundedTo(left, absl::Minutes(1));
  if (to_the_minute >= absl::Hours(24)) {
    // Days are rounded from the original span to avoid rounding twice: 35h59m40s gives 1 day,
    // while going through the minute, 36h, would give 2.
    return {.days = WholeUnits(RoundedTo(left, absl::Hours(24)), absl::Hours(24))};
  }
  if (to_the_minute >= absl::Minutes(1)) {
    return {.hours = WholeUnits(to_the_minute, absl::Hours(1)),
            .minutes = WholeUnits(to_the_minute % absl::Hours(1), absl::Minutes(1))};
  }
  // Only spans under 30 seconds get here, because 30 seconds already rounds to a minute.
  return {.seconds = WholeUnits(RoundedTo(left, absl::Seconds(1)), absl::Seconds(1))};
}

}  // namespace

std::string TimeLeftText(absl::Duration left) {
  const TimeLeftParts parts = SplitTimeLeft(left);
  if (parts.days > 0) return absl::StrCat(parts.days, "d");
  // Zero minutes are kept here, so 59m40s reads "1h0m"; TimeLeftWords drops them.
  if (parts.hours > 0) return absl::StrCat(parts.hours, "h", parts.minutes, "m");
  if (parts.minutes > 0) return absl::StrCat(parts.minutes, "m");
  return absl::StrCat(parts.seconds, "s");
}

std::string TimeLeftWords(absl::Duration left) {
  const TimeLeftParts parts = SplitTimeLeft(left);
  if (parts.days > 0) return Counted(parts.days, "day");
  if (parts.hours > 0) {
    return parts.minutes == 0
               ? Counted(parts.hours, "hour")
               : absl::StrCat(Counted(parts.hours, "hour"), " ", Counted(parts.minutes, "minute"));
  }
  if (parts.minutes > 0) return Counted(parts.minutes, "minute");
  return Counted(parts.seconds, "second");
}

Expected<ClientCertificate> ReadClientCertificate(std::string_view ca_value,
                                                  std::string_view certificate_value) {
  Expected<std::string> certificate_pem = DecodeCredential(certificate_value);
  if (!certificate_pem) {
    return Unexpected(Error::Wrap("decode client certificate", certificate_pem.error()));
  }
  // An empty credential can decode without error, so it is caught here and gets its own message
  // instead of a parse failure.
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

// Compares decoded certificate bytes, so differences in PEM layout do not matter. Only the first
// certificate of ca_pem is looked for, among all those in the trusted value; an undecodable value
// or a ca_pem without certificates counts as not trusted.
bool TrustsCa(std::string_view ca_value, std::string_view ca_pem) {
  Expected<std::string> trusted = DecodeCredential(ca_value);
  if (!trusted) return false;
  std::vector<std::string> wanted = pki::CertificateBlocksDer(ca_pem);
  if (wanted.empty()) return false;
  for (const std::string& der : pki::CertificateBlocksDer(*trusted)) {
    if (der == wanted.front()) return true;
  }
  return false;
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
  // The payload lets a caller recognise this error by type, and it holds its own copy of the name
  // because the view may not outlive the call.
  return Error::WithPayload(std::move(message), ClientCertificateOutOfDate{std::string(context)});
}

std::optional<std::string> ExpiryWarning(std::string_view context,
                                         const pki::CertificateSummary& certificate,
                                         absl::Time now) {
  // Outside the bounds CheckValidity has the say. This test also keeps the span below from being
  // negative, as the unit split requires.
  if (now < certificate.not_before || now > certificate.not_after) return std::nullopt;
  absl::Duration left = certificate.not_after - now;
  // A span exactly equal to the window still warns.
  if (left > kExpiryWarningWindow) return std::nullopt;
  return absl::StrCat("warning: ", Subject(context), " expires in ", TimeLeftWords(left));
}

}  // namespace nimb::client
