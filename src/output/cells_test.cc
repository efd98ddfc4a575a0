#include "src/output/cells.h"

#include <gtest/gtest.h>

namespace nimb::output {
namespace {

TEST(PrintableCellTest, CollapsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  };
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
  EXPECT_EQ(ConditionSummary(conditions), "A: m; T");
  *conditions.Add() = MakeCondition("X", "", "two\nlines");
  EXPECT_EQ(ConditionSummary(conditions), "A: m; T; X: two lines");
}

TEST(ConditionSummaryTest, EmptyEntryContributesEmptyPiece) {
  google::protobuf::RepeatedPtrField<common::v1alpha1::Condition> conditions;
  conditions.Add();
  EXPECT_EQ(ConditionSummary(conditions), "");
  *conditions.Add() = MakeCondition("T", "", "");
  EXPECT_EQ(ConditionSummary(conditions), "; T");
}

TEST(EnumCellTest, PrefixCutOrNumber) {
  EXPECT_EQ(EnumCell("K3S_PHASE_READY", 5, "K3S_PHASE_"), "READY");
  EXPECT_EQ(EnumCell("", 9, "K3S_PHASE_"), "9");
  EXPECT_EQ(EnumCell("", -1, "MACHINE_STAGE_"), "-1");
}

}  // namespace
}  // namespace nimb::output
