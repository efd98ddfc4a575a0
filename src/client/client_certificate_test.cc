/*
 * Issues real certificates through the pki functions and checks what the client reads out of them,
 * when it refuses them or warns, and how it words the time left. The certificate dates and the
 * moments of judgement all derive from one fixed instant, and `now` is passed in as an argument,
 * so no expectation depends on the clock. Tests that need a certificate call Issue, give its two
 * strings to ReadClientCertificate and judge the summary that comes back.
 */
#include "src/client/client_certificate.h"

#include <gtest/gtest.h>

#include "absl/strings/escaping.h"
#include "src/pki/certificates.h"

namespace nimb::client {
namespace {

// The time 10:05:00 keeps the expected texts easy to check: validity starts five minutes earlier,
// at 10:00:00, and eight hours later is 18:05:00.
const absl::Time kIssued =
    absl::FromCivil(absl::CivilSecond(2027, 12, 16, 10, 5, 0), absl::UTCTimeZone());

struct Credentials {
  std::string ca;   // base64, as in a client configuration
  std::string crt;  // base64
};

// A client certificate for alice in two groups, issued at kIssued for
// `lifetime`, from a CA issued at the same moment.
Credentials Issue(absl::Duration lifetime) {
  auto ca = pki::GenerateIssuingCA("alpha API CA", kIssued);
  // The streamed text is evaluated only when the check fails, so error() is not called on a good
  // result.
  EXPECT_TRUE(ca) << ca.error().message();
  auto client = pki::GenerateShortLivedClientCertificate(ca->cert_pem, ca->key_pem, "alice",
                                                         {"nimb:admin", "ops"}, kIssued, lifetime);
  EXPECT_TRUE(client) << client.error().message();
  return {absl::Base64Escape(ca->cert_pem), absl::Base64Escape(client->chain_pem)};
}

TEST(ClientCertificateTest, ReadsSubjectGroupsAndBothEnds) {
  Credentials credentials = Issue(absl::Hours(8));
  Expected<ClientCertificate> read = ReadClientCertificate(credentials.ca, credentials.crt);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->certificate.common_name, "alice");
  EXPECT_EQ(read->certificate.organizations, (std::vector<std::string>{"nimb:admin", "ops"}));
  // The certificate is valid from five minutes before its issue, while its lifetime counts from
  // the issue itself.
  EXPECT_EQ(read->certificate.not_before, kIssued - absl::Minutes(5));
  EXPECT_EQ(read->certificate.not_after, kIssued + absl::Hours(8));
  ASSERT_TRUE(read->ca_not_after.has_value());
  // 87600 hours are 3650 days of 24 hours, independent of the client's lifetime.
  EXPECT_EQ(*read->ca_not_after, kIssued + absl::Hours(87600));
  EXPECT_EQ(pki::Rfc3339(read->certificate.not_after), "2027-12-16T18:05:00Z");
}

TEST(ClientCertificateTest, UnreadableCertificatesSayWhy) {
  Credentials credentials = Issue(absl::Hours(8));
  // The rows fail one stage later each time: a blank value, text that is not base64, base64
  // without a PEM block, and a PEM block whose content is no certificate. Only the start of each
  // message is compared, which leaves the detail after the colon open.
  struct Case {
    std::string crt;
    std::string want_prefix;
  } cases[] = {
      {"", "context has no client certificate"},
      {"not base64!", "decode client certificate: "},
      {absl::Base64Escape("no pem here"), "parse client certificate: no certificate found"},
      {absl::Base64Escape("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
       "parse client certificate: "},
  };
  for (const Case& c : cases) {
    Expected<ClientCertificate> read = ReadClientCertificate(credentials.ca, c.crt);
    ASSERT_FALSE(read) << c.crt;
    EXPECT_TRUE(read.error().message().starts_with(c.want_prefix)) << read.error().message();
  }
  // A CA that does not read leaves only the CA's end unknown.
  Expected<ClientCertificate> read = ReadClientCertificate("", credentials.crt);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_FALSE(read->ca_not_after.has_value());
}

// Forty days outlast the thirty-day warning window, so the certificate has a stretch in which it
// is valid and gives no warning.
TEST(ClientCertificateTest, ValidityAndWarningAtChosenMoments) {
  Credentials credentials = Issue(absl::Hours(40 * 24));
  Expected<ClientCertificate> read = ReadClientCertificate(credentials.ca, credentials.crt);
  ASSERT_TRUE(read) << read.error().message();
  const absl::Time end = kIssued + absl::Hours(40 * 24);
  // Both ends of the validity count as valid: exactly at `end` there is still a warning, with 0
  // seconds left, and one second later only the error. The window's edge is inclusive too: 30 days
  // left warns, 30 days and a second does not.
  struct Case {
    absl::Time now;
    std::string error;    // of CheckValidity
    std::string warning;  // of ExpiryWarning, empty for none
  } cases[] = {
      {kIssued - absl::Minutes(6),
       "client certificate of context \"prod\" is not valid before 2027-12-16T10:00:00Z", ""},
      {kIssued - absl::Minutes(5), "", ""},
      {kIssued, "", ""},
      {end - absl::Hours(30 * 24) - absl::Seconds(1), "", ""},
      {end - absl::Hours(30 * 24), "",
       "warning: client certificate of context \"prod\" expires in 30 days"},
      {end - absl::Hours(12 * 24) - absl::Hours(3), "",
       "warning: client certificate of context \"prod\" expires in 12 days"},
      {end - absl::Hours(25), "",
       "warning: client certificate of context \"prod\" expires in 1 day"},
      {end - absl::Hours(2) + absl::Seconds(1), "",
       "warning: client certificate of context \"prod\" expires in 2 hours"},
      {end - absl::Minutes(119) - absl::Seconds(20), "",
       "warning: client certificate of context \"prod\" expires in 1 hour 59 minutes"},
      {end - absl::Seconds(61), "",
       "warning: client certificate of context \"prod\" expires in 1 minute"},
      {end, "", "warning: client certificate of context \"prod\" expires in 0 seconds"},
      {end + absl::Seconds(1),
       "client certificate of context \"prod\" expired on 2028-01-25T10:05:00Z", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::FormatTime(c.now));
    Error err = CheckValidity("prod", read->certificate, c.now);
    // An Error converts to true when it holds a failure, so an empty string stands for success
    // here.
    EXPECT_EQ(err ? err.message() : "", c.error);
    if (err) {
      const auto* out_of_date = err.Payload<ClientCertificateOutOfDate>();
      ASSERT_NE(out_of_date, nullptr);
      EXPECT_EQ(out_of_date->context, "prod");
    }
    // An absent warning becomes the empty string, which also proves that none accompanies an
    // error.
    EXPECT_EQ(ExpiryWarning("prod", read->certificate, c.now).value_or(""), c.warning);
  }
}

// Rounded to the nearest unit, so that a fresh 240-hour certificate shows
// ten days, with two units below a day.
TEST(ClientCertificateTest, TimeLeftRoundsToTheNearestUnit) {
  // Rounding comes before the choice of unit: 24 hours less 20 seconds rounds to 1440 minutes and
  // so reads as a day, less 40 seconds to 1439 and stays 23h59m. Halves round up, as 36 hours give
  // 2 days. Zero minutes remain in the short form, "2h0m", but are dropped in words.
  struct Case {
    absl::Duration left;
    std::string text;
    std::string words;
  } cases[] = {
      {absl::Hours(240) - absl::Seconds(1), "10d", "10 days"},
      {absl::Hours(36), "2d", "2 days"},
      {absl::Hours(36) - absl::Seconds(1), "1d", "1 day"},
      {absl::Hours(24) - absl::Seconds(20), "1d", "1 day"},
      {absl::Hours(24) - absl::Seconds(40), "23h59m", "23 hours 59 minutes"},
      {absl::Hours(2) - absl::Seconds(1), "2h0m", "2 hours"},
      {absl::Minutes(119) + absl::Seconds(20), "1h59m", "1 hour 59 minutes"},
      {absl::Minutes(61), "1h1m", "1 hour 1 minute"},
      {absl::Minutes(42), "42m", "42 minutes"},
      {absl::Seconds(31), "1m", "1 minute"},
      {absl::Seconds(29), "29s", "29 seconds"},
      {absl::ZeroDuration(), "0s", "0 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::FormatDuration(c.left));
    EXPECT_EQ(TimeLeftText(c.left), c.text);
    EXPECT_EQ(TimeLeftWords(c.left), c.words);
  }
}

}  // namespace
}  // namespace nimb::client
