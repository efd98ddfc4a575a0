/*
 * Checks UnifiedDiff from two sides: a table of small inputs compared with their exact output, and
 * one input of thousands of lines whose diff is read back to recover both texts. Numbered supplies
 * the longer inputs, so a line's text equals its number and hunk headers are easy to check by eye.
 */
#include "src/base/unified_diff.h"

#include <gtest/gtest.h>

#include <string>

#include "absl/strings/str_cat.h"

namespace nimb {
namespace {

// Lines "1\n" to "n\n".
std::string Numbered(int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) absl::StrAppend(&text, i, "\n");
  return text;
}

TEST(UnifiedDiff, Hunks) {
  struct Case {
    const char* name;
    std::string old_text, new_text, hunks;
  };
  const Case cases[] = {
      {"equal texts", "a\nb\n", "a\nb\n", ""},
      {"a missing final line break is no difference", "a\nb", "a\nb\n", ""},
      {"one changed line in the middle keeps three lines around it", Numbered(9),
       "1\n2\n3\n4\nfive\n6\n7\n8\n9\n", "@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n"},
      {"a change on the first line has no context before it", "a\nb\nc\nd\ne\n", "A\nb\nc\nd\ne\n",
       "@@ -1,4 +1,4 @@\n-a\n+A\n b\n c\n d\n"},
      {"lines added to an empty text", "", "x\ny\n", "@@ -0,0 +1,2 @@\n+x\n+y\n"},
      {"every line removed", "x\n", "", "@@ -1 +0,0 @@\n-x\n"},
      {"an insertion names the line before it", "a\nb\n", "a\nnew\nb\n",
       "@@ -1,2 +1,3 @@\n a\n+new\n b\n"},
      {"changes six lines apart share a hunk", Numbered(10), "1\nTWO\n3\n4\n5\n6\n7\n8\nNINE\n10\n",
       "@@ -1,10 +1,10 @@\n 1\n-2\n+TWO\n 3\n 4\n 5\n 6\n 7\n 8\n-9\n+NINE\n 10\n"},
      {"changes seven lines apart get hunks of their own", Numbered(12),
       "1\nTWO\n3\n4\n5\n6\n7\n8\n9\nTEN\n11\n12\n",
       "@@ -1,5 +1,5 @@\n 1\n-2\n+TWO\n 3\n 4\n 5\n@@ -7,6 +7,6 @@\n 7\n 8\n 9\n-10\n+TEN\n 11\n "
       "12\n"},
      {"a moved line is one removal and one addition", "a\nb\nc\n", "b\nc\na\n",
       "@@ -1,3 +1,3 @@\n-a\n b\n c\n+a\n"},
  };
  for (const Case& c : cases) {
    // Equal texts must give no output at all, not even the two header lines.
    std::string expected = c.hunks.empty() ? "" : absl::StrCat("--- old\n+++ new\n", c.hunks);
    EXPECT_EQ(UnifiedDiff(c.old_text, c.new_text, "old", "new"), expected) << c.name;
  }
}

TEST(UnifiedDiff, LargeTextsWithScatteredChangesStayCorrect) {
  // Too large for the table: the middle is shown replaced, and applying the
  // diff's removals and additions still turns one text into the other.
  std::string old_text = Numbered(5000), new_text = "zero\n" + Numbered(5000) + "end\n";
  // The new first and last lines leave no common head or tail, so the table would need 5001 * 5003
  // cells, above the limit of 4194304.
  std::string diff = UnifiedDiff(old_text, new_text, "a", "b");
  std::string rebuilt_old, rebuilt_new;
  // Starts past the name headers, whose leading - and + would otherwise read as changed lines.
  size_t pos = diff.find("@@");
  ASSERT_NE(pos, std::string::npos);
  for (size_t line_end; pos < diff.size(); pos = line_end + 1) {
    line_end = diff.find('\n', pos);
    std::string line = diff.substr(pos, line_end - pos);
    if (line.starts_with("@@")) continue;
    // Context lines go to both sides. The rebuild is complete only because a single hunk covers
    // both texts whole.
    if (line[0] != '+') rebuilt_old += line.substr(1) + "\n";
    if (line[0] != '-') rebuilt_new += line.substr(1) + "\n";
  }
  EXPECT_EQ(rebuilt_old, old_text);
  EXPECT_EQ(rebuilt_new, new_text);
}

}  // namespace
}  // namespace nimb
