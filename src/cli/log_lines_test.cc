/*
 * Checks prefix colours, line layout and pattern errors through the public functions alone, with
 * fixed names and timestamps so that whole lines can be compared exactly. Nothing is shared
 * between the tests.
 */
#include "src/cli/log_lines.h"

#include <gtest/gtest.h>

namespace nimb::cli {
namespace {

TEST(PrefixColorsTest, StablePerNameNeverRedAndNeighboursDiffer) {
  std::vector<std::string> targets;
  for (int i = 0; i < 200; ++i) targets.push_back("10.0.0." + std::to_string(i));
  const std::vector<std::string> colors = PrefixColors(targets);
  for (size_t i = 0; i < colors.size(); ++i) {
    EXPECT_NE(colors[i], "31");
    // 31 and 91 are the SGR codes for red and bright red.
    EXPECT_NE(colors[i], "91");
    if (i > 0) {
      EXPECT_NE(colors[i], colors[i - 1]) << i;
    }
  }
  // Compares two one-element lists, not colors[7]: in the long list a target may have been moved
  // off its hashed colour by the one before it.
  EXPECT_EQ(PrefixColors({targets[7]})[0], PrefixColors({targets[7]})[0]);
}

TEST(LogLineFormatTest, PadsPrefixesToTheWidestTarget) {
  const LogLineFormat format({"a", "long"}, {}, true, LogLineStyle::kPlain, false);
  EXPECT_EQ(format.Line({.target_index = 0, .timestamp = absl::UnixEpoch(), .data = "x"}),
            "a    | x\n");
  EXPECT_EQ(format.Line({.target_index = 1, .timestamp = absl::UnixEpoch(), .data = "y"}),
            "long | y\n");
  // Prefix and colour are both requested here, yet neither may show up in JSON.
  const LogLineFormat json({"a"}, {"prod"}, true, LogLineStyle::kJson, true);
  EXPECT_EQ(
      json.Line(
          {.target_index = 0, .timestamp = absl::UnixEpoch() + absl::Milliseconds(5), .data = "z"}),
      "{\"context\":\"prod\",\"target\":\"a\",\"timestamp\":\"1970-01-01T00:00:00.005Z\","
      "\"data\":\"z\"}\n");
}

TEST(LogLineFormatTest, SeveralContextsNameEachTargetWithItsContext) {
  // Both targets are named "a", so only the context tells them apart. The width is that of
  // "prod-west/a", 11, which gives "edge/a" five spaces of padding.
  const LogLineFormat format({"a", "a"}, {"edge", "prod-west"}, true, LogLineStyle::kPlain, false);
  EXPECT_EQ(format.Line({.target_index = 0, .timestamp = absl::UnixEpoch(), .data = "x"}),
            "edge/a      | x\n");
  EXPECT_EQ(format.Line({.target_index = 1, .timestamp = absl::UnixEpoch(), .data = "y"}),
            "prod-west/a | y\n");
}

TEST(LogFilterTest, RefusesBadPatternsNamingTheFlag) {
  Expected<LogFilter> grep = LogFilter::New({"a("}, {}, absl::ZeroDuration());
  ASSERT_FALSE(grep);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(grep.error().message().rfind("invalid --grep pattern \"a(\": missing )", 0), 0u)
      << grep.error().message();
  Expected<LogFilter> exclude = LogFilter::New({}, {"[z-a]"}, absl::ZeroDuration());
  ASSERT_FALSE(exclude);
  // The check ends before RE2's own reason, leaving its wording open.
  EXPECT_EQ(exclude.error().message().rfind("invalid --exclude pattern \"[z-a]\": ", 0), 0u);
}

}  // namespace
}  // namespace nimb::cli
