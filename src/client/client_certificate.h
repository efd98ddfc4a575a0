// The client certificate of a context judged as a credential: whose it is,
// how long it and the CA the context trusts remain valid, and whether it
// may be presented now. A certificate that has expired or is not valid yet
// would only fail the handshake with a message that names neither, so it
// is refused before any connection is opened, and one that ends soon is
// announced while there is time to renew it.
//
// Thread-safety: pure functions.
#ifndef NIMB_CLIENT_CLIENT_CERTIFICATE_H_
#define NIMB_CLIENT_CLIENT_CERTIFICATE_H_

#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "src/base/error.h"
#include "src/pki/certificate_summary.h"

namespace nimb::client {

struct ClientCertificate {
  pki::CertificateSummary certificate = {};
  // The end of the first certificate of the context's `ca`; absent when
  // that holds none that parses.
  std::optional<absl::Time> ca_not_after = std::nullopt;
};

// Reads a context's `crt` and `ca` values (base64 of PEM, or PEM). Fails
// with "decode client certificate: ...", "parse client certificate: ..."
// or "context has no client certificate" for a blank `crt`.
Expected<ClientCertificate> ReadClientCertificate(std::string_view ca_value,
                                                  std::string_view certificate_value);

// Whether a context's `ca` value holds the first certificate of `ca_pem`:
// whether the context trusts that CA. False when either holds none that
// can be read.
bool TrustsCa(std::string_view ca_value, std::string_view ca_pem);

// The payload of the error of a client certificate outside its validity,
// so that the renewal command can be suggested.
struct ClientCertificateOutOfDate {
  std::string context;
};

// Fails with `client certificate of context "X" expired on T` or
// `client certificate of context "X" is not valid before T` (T in RFC
// 3339, UTC) when `now` is outside the certificate's validity.
Error CheckValidity(std::string_view context, const pki::CertificateSummary& certificate,
                    absl::Time now);

// How long before its end a client certificate is announced.
inline constexpr absl::Duration kExpiryWarningWindow = absl::Hours(30 * 24);

// How long a certificate has left, as people read it: from a day on, the
// nearest whole number of days; below that hours and minutes to the
// nearest minute; below half a minute, seconds. Short: "10d", "1h59m",
// "42m", "20s"; in words: "10 days", "1 hour 59 minutes", "2 hours",
// "42 minutes", "20 seconds". `left` must not be negative.
std::string TimeLeftText(absl::Duration left);
std::string TimeLeftWords(absl::Duration left);

// `warning: client certificate of context "X" expires in 12 days` (or
// "in 5 hours 10 minutes" on the last day, see TimeLeftWords) when the
// certificate is valid at `now` and ends within kExpiryWarningWindow;
// nothing otherwise.
std::optional<std::string> ExpiryWarning(std::string_view context,
                                         const pki::CertificateSummary& certificate,
                                         absl::Time now);

}  // namespace nimb::client

#endif  // NIMB_CLIENT_CLIENT_CERTIFICATE_H_
