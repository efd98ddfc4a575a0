/*
 * Pins the exact text of the cell helpers, mostly through tables of input and expected output. The
 * cases concentrate on the edges where neighbouring helpers part ways: empty input against "-",
 * blanks at an item's ends, bytes that are not valid UTF-8, and rounding ties.
 */
#include "src/output/cells.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace nimb::output {
namespace {

TEST(PrintableCellTest, CollapsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  };
  // Some literals are split because a \x escape takes in as many hex digits as follow: "\x01"
  // joined to "controls" would swallow the c.
  const Case cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"a\tb", "a b"},
      {"  line one\r\nline two  ", "line one line two"},
      {"a\xc2\xa0\xe2\x80\x83\xe3\x80\x80"
       "b",
       "a b"},
      {"a\xc2\x85"
       "b\xe2\x80\xa8"
       "c",
       "a b c"},
      {"keep\x01"
       "controls",
       "keep\x01"
       "controls"},
      {"bad\xff"
       "byte",
       "bad\xff"
       "byte"},
      {"\xe2\x80\x8b", "\xe2\x80\x8b"},  // zero-width space is not white space
  };
  for (const Case& c : cases) EXPECT_EQ(PrintableCell(c.in), c.want) << c.in;
}

// Pass "" for a field to leave out; ConditionSummary tests for emptiness, so it is the same as not
// setting it.
common::v1alpha1::Condition MakeCondition(std::string type, std::string reason,
                                          std::string message) {
  common::v1alpha1::Condition c;
  c.set_type(std::move(type));
  c.set_reason(std::move(reason));
  c.set_message(std::move(message));
  return c;
}

TEST(ConditionSummaryTest, ReasonOrTypeWithMessage) {
  google::protobuf::RepeatedPtrField<common::v1alpha1::Condition> conditions;
  EXPECT_EQ(ConditionSummary(conditions), "-");
  *conditions.Add() = MakeCondition("Ready", "A", "m");
  *conditions.Add() = MakeCondition("T", "", "");
  // The reason "A" wins over the type "Ready"; the second condition has no reason, so its type
  // stands in, and without a message no colon is added.
  EXPECT_EQ(ConditionSummary(conditions), "A: m; T");
  *conditions.Add() = MakeCondition("X", "", "two\nlines");
  EXPECT_EQ(ConditionSummary(conditions), "A: m; T; X: two lines");
}

TEST(ConditionSummaryTest, EmptyEntryContributesEmptyPiece) {
  google::protobuf::RepeatedPtrField<common::v1alpha1::Condition> conditions;
  conditions.Add();
  EXPECT_EQ(ConditionSummary(conditions), "");
  *conditions.Add() = MakeCondition("T", "", "");
  // The empty first piece still takes its place in the join, hence the leading separator.
  EXPECT_EQ(ConditionSummary(conditions), "; T");
}

TEST(EnumCellTest, PrefixCutOrNumber) {
  EXPECT_EQ(EnumCell("K3S_PHASE_READY", 5, "K3S_PHASE_"), "READY");
  EXPECT_EQ(EnumCell("", 9, "K3S_PHASE_"), "9");
  // The number is printed signed, so a negative value stays recognisable.
  EXPECT_EQ(EnumCell("", -1, "MACHINE_STAGE_"), "-1");
}

TEST(JoinedCellsTest, EachItemCleanedOnItsOwn) {
  struct Case {
    std::vector<std::string> items;
    std::string want;
  };
  // The cases with a blank item show that the comma follows existing text: a blank last item
  // leaves a trailing comma, a blank first one leaves nothing.
  const Case cases[] = {
      {{}, "-"},
      {{"10.0.0.1:50000"}, "10.0.0.1:50000"},
      {{" a ", "b\tc "}, "a,b c"},  // ListCell would keep "a ,b c"
      {{"a", " "}, "a,"},
      {{" ", "a"}, "a"},  // no separator before the first text
      {{""}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinedCells(c.items), c.want) << ::testing::PrintToString(c.items);
  }
}

TEST(FormatFixedTest, RoundingAndSpecialValues) {
  EXPECT_EQ(FormatFixed(12.34, 1), "12.3");
  // 0.125 is exactly 1/8, halfway between 0.12 and 0.13, and the even last digit wins; 0.375 is
  // 3/8, so the same rule rounds it up to 0.38.
  EXPECT_EQ(FormatFixed(0.125, 2), "0.12");  // exact tie goes to even
  EXPECT_EQ(FormatFixed(0.375, 2), "0.38");
  EXPECT_EQ(FormatFixed(2.675, 2), "2.67");  // 2.675 is below the tie in binary
  // Large values must not switch to an exponent; 1e21 is exact in a double, so its digits are all
  // zeros after the 1.
  EXPECT_EQ(FormatFixed(1e21, 1), "1000000000000000000000.0");
  EXPECT_EQ(FormatFixed(std::nan(""), 1), "NaN");
  EXPECT_EQ(FormatFixed(INFINITY, 2), "+Inf");
  EXPECT_EQ(FormatFixed(-INFINITY, 2), "-Inf");
}

TEST(TerminalSafeTest, ControlsAndInvalidBytesBecomeEscapesPrintableTextStays) {
  struct Case {
    std::string data;
    std::string shown;
  };
  // Doubled backslashes in the expected text stand for a literal backslash. Tab and the valid
  // accented letter pass unchanged, while carriage return, newline and escape do not.
  for (const Case& c : std::vector<Case>{
           {"plain\ttext é", "plain\ttext é"},
           {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
           {"cr\rlf\n del\x7f", "cr\\x0dlf\\x0a del\\x7f"},
           {"c1 \xc2\x9b"
            "31m",
            "c1 \\xc2\\x9b31m"},
           {"bad \xff\xfe", "bad \\xff\\xfe"},
       }) {
    EXPECT_EQ(TerminalSafe(c.data), c.shown) << c.data;
  }
}

}  // namespace
}  // namespace nimb::output
