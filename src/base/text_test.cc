/*
 * Checks the message helpers and the character count against fixed results, with malformed UTF-8
 * among the inputs. DecodeRune is covered only indirectly, through RuneCount.
 */
#include "src/base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace nimb {
namespace {

TEST(QuoteTest, Cases) {
  struct Case {
    std::string in, want;
  };
  // The input with a null byte passes its length explicitly, since the literal would otherwise end
  // at the first byte. The last entries are malformed: a lone 0xFF, a sequence cut short, an
  // encoded surrogate and an overlong slash, each escaped byte by byte.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"héllo ☃", "\"héllo ☃\""},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf3\xa0\x84\x80", "\"\xf3\xa0\x84\x80\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(FormatListTest, Brackets) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  // Items are not quoted, so one containing a blank looks like two.
  EXPECT_EQ(FormatList({"a", "b c"}), "[a b c]");
}

TEST(DurationTextTest, EveryUnitDownToSeconds) {
  struct Case {
    absl::Duration d;
    std::string want;
  };
  // Zero is below a second and so takes absl::FormatDuration's form, "0" without a unit.
  const Case cases[] = {
      {absl::Minutes(10), "10m0s"},
      {absl::Seconds(30), "30s"},
      {absl::Hours(1), "1h0m0s"},
      {absl::Seconds(90), "1m30s"},
      {absl::Hours(1) + absl::Seconds(1), "1h0m1s"},
      {absl::Hours(2) + absl::Seconds(5), "2h0m5s"},
      {absl::Milliseconds(1500), "1.5s"},
      {absl::Milliseconds(500), "500ms"},
      {absl::ZeroDuration(), "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(DurationText(c.d), c.want) << c.want;
}

TEST(RuneCountTest, CountsCharactersNotBytes) {
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("ñ☃"), 2u);
  // Neither byte can start a character, so each counts as one.
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);
}

}  // namespace
}  // namespace nimb
