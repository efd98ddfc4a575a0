/*
 * Checks both directions of the conversion: strings into a VersionInfo, and a VersionInfo into its
 * line. Most build-time cases go through MakeVersionInfo and then String, so a single expected
 * line covers parsing and rendering. Messages that MakeVersionInfo would not produce, such as
 * those with negative nanoseconds, are filled in by hand.
 */
#include "src/buildinfo/info.h"

#include <gtest/gtest.h>

namespace nimb::buildinfo {
namespace {

// The padding includes U+00A0 and U+3000, so trimming ASCII blanks alone would fail here.
TEST(MakeVersionInfoTest, TrimsAndParsesRfc3339) {
  auto info =
      MakeVersionInfo(" c6be1a2-dirty ", "\tc6be1a22868b\u00a0", "\u3000 2026-07-31T13:41:55Z  ");
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(String(&*info), "c6be1a2-dirty (c6be1a22868b) built 2026-07-31T13:41:55Z");
}

TEST(MakeVersionInfoTest, FractionKeptInNanosButNotShown) {
  auto info = MakeVersionInfo("v", "r", "2026-07-31T13:41:55.123456789Z");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->build_time().nanos(), 123456789);
  EXPECT_EQ(String(&*info), "v (r) built 2026-07-31T13:41:55Z");
}

// 15:41:55 at +02:00 is 13:41:55 in UTC; the offset itself is not kept in the message.
TEST(MakeVersionInfoTest, OffsetIsShownInUtc) {
  auto info = MakeVersionInfo("v", "r", "2026-07-31T15:41:55+02:00");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(String(&*info), "v (r) built 2026-07-31T13:41:55Z");
}

// The lone space trims to an empty build time, which is accepted, not parsed.
TEST(MakeVersionInfoTest, EmptyValuesAccepted) {
  auto info = MakeVersionInfo("", "", " ");
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->has_build_time());
  EXPECT_EQ(String(&*info), " ()");
}

TEST(MakeVersionInfoTest, MalformedBuildTimeFails) {
  auto info = MakeVersionInfo("v", "r", "yesterday");
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(info.error().message().starts_with("parse build time \"yesterday\": "))
      << info.error().message();
}

// Year 0 is well-formed RFC 3339 and gets past the parser; the prefix "validate", not "parse",
// shows that the range check refused it.
TEST(MakeVersionInfoTest, OutOfRangeBuildTimeFails) {
  auto info = MakeVersionInfo("v", "r", "0000-06-01T00:00:00Z");
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(info.error().message().starts_with("validate build time \"0000-06-01T00:00:00Z\": "))
      << info.error().message();
}

TEST(StringTest, AbsentAndWithoutBuildTime) {
  EXPECT_EQ(String(nullptr), "unknown (unknown)");
  common::v1alpha1::VersionInfo info;
  info.set_version("1.0");
  info.set_revision("abc");
  EXPECT_EQ(String(&info), "1.0 (abc)");
}

TEST(StringTest, BuildTimesFromPeers) {
  struct Case {
    int64_t seconds;
    int32_t nanos;
    const char* shown;
  };
  // The first and third rows are the ends of the range. The last two carry nanoseconds over: 10 s
  // minus 1 ns is 9.999999999 s, shown as 09, and 10 s plus 2000000000 ns is 12 s.
  const Case cases[] = {
      {-62135596800, 0, "v (r) built 0001-01-01T00:00:00Z"},
      {-59011545600, 0, "v (r) built 0099-12-31T00:00:00Z"},
      {253402300799, 999999999, "v (r) built 9999-12-31T23:59:59Z"},
      {10, -1, "v (r) built 1970-01-01T00:00:09Z"},
      {10, 2000000000, "v (r) built 1970-01-01T00:00:12Z"},
  };
  for (const Case& c : cases) {
    common::v1alpha1::VersionInfo info;
    info.set_version("v");
    info.set_revision("r");
    info.mutable_build_time()->set_seconds(c.seconds);
    info.mutable_build_time()->set_nanos(c.nanos);
    EXPECT_EQ(String(&info), c.shown) << c.seconds << " " << c.nanos;
  }
}

}  // namespace
}  // namespace nimb::buildinfo
