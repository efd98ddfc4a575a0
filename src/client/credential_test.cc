/*
 * Runs DecodeCredential over a table of accepted and refused spellings of a credential value.
 * Accepted rows compare the decoded bytes, refused ones the exact error text.
 */
#include "src/client/credential.h"

#include <gtest/gtest.h>

namespace nimb::client {
namespace {

// Shared by all refused rows, since the error does not tell which check failed.
constexpr char kInvalid[] = "credential must be base64-encoded PEM";

struct CredentialCase {
  std::string input;
  std::string want;  // the decoded bytes, or the error text
  bool ok;
};

TEST(DecodeCredentialTest, Table) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----";
  // Line breaks go before the shape is checked, so "Q\nQ=\n=" is read as "QQ==", while an inner
  // blank or tab is refused. "QQ==QQ==" has a valid length but "=" before its final padding.
  const CredentialCase cases[] = {
      {"", "", true},
      {" \n\t", "", true},
      {pem, pem, true},
      {"\n  " + pem + "\n\n", pem, true},
      {"QUJD", "ABC", true},
      {"QUI=", "AB", true},
      {"QQ==", "A", true},
      {"QU\nJD\r\nRA==\n", "ABCD", true},
      {"Q\nQ=\n=", "A", true},
      {"  QUJD  ", "ABC", true},
      {"bm90IHBlbQ==", "not pem", true},
      {"QQ", kInvalid, false},
      {"QUJDRA", kInvalid, false},
      {"QU JD", kInvalid, false},
      {"QU\tJD", kInvalid, false},
      {"QQ==QQ==", kInvalid, false},
      {"Q===", kInvalid, false},
      {"====", kInvalid, false},
      {"QU-D", kInvalid, false},
      {"QU_D", kInvalid, false},
      {"-----BEGIN", kInvalid, false},
  };
  for (const CredentialCase& c : cases) {
    Expected<std::string> got = DecodeCredential(c.input);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.input;
    } else {
      ASSERT_FALSE(got.has_value()) << c.input << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.want) << c.input;
    }
  }
}

}  // namespace
}  // namespace nimb::client
