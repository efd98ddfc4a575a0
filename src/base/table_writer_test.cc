/*
 * Pins the layout rules of TableWriter by comparing whole rendered tables, then checks when output
 * appears and how a broken stream is reported.
 */
#include "src/base/table_writer.h"

#include <gtest/gtest.h>

#include <sstream>

namespace nimb {
namespace {

std::string Layout(std::string_view text) {
  std::ostringstream out;
  TableWriter table(out);
  table.Write(text);
  EXPECT_FALSE(table.Flush());
  return out.str();
}

TEST(TableWriterTest, AlignsColumnsWithTwoBlanks) {
  EXPECT_EQ(Layout("TARGET\tREADY\nnode-a\ttrue\nb\tfalse\n"),
            "TARGET  READY\n"
            "node-a  true\n"
            "b       false\n");
}

// Each ñ is two bytes in UTF-8. The first cell counts as 3 characters, not 6 bytes, so the column
// is 3 + 2 = 5 wide.
TEST(TableWriterTest, WidthsCountCharactersNotBytes) {
  EXPECT_EQ(Layout("ñññ\tx\nab\ty\n"),
            "ñññ  x\n"
            "ab   y\n");
}

// The empty middle column still gets its padding of 2, after a first column of 1 + 2 = 3, so the
// second line is five blanks.
TEST(TableWriterTest, EmptyCellsAndColumnsKept) {
  EXPECT_EQ(Layout("A\t\tC\n\t\t\n"),
            "A    C\n"
            "     \n");
}

TEST(TableWriterTest, TrailingCellIsNotAligned) {
  EXPECT_EQ(Layout("a\tlong trailing text\nbb\tx\n"),
            "a   long trailing text\n"
            "bb  x\n");
}

// The line without tabs splits the column into two blocks, 1 + 2 = 3 wide above it and 3 + 2 = 5
// below.
TEST(TableWriterTest, LineWithFewerCellsEndsColumnBlock) {
  EXPECT_EQ(Layout("a\tb\nno tabs here\nccc\td\n"),
            "a  b\n"
            "no tabs here\n"
            "ccc  d\n");
}

TEST(TableWriterTest, HoldsOutputUntilFlush) {
  std::ostringstream out;
  TableWriter table(out);
  table.Write("a\tb\n");
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(table.Flush());
  EXPECT_EQ(out.str(), "a  b\n");
}

TEST(TableWriterTest, FlushReportsWriteFailure) {
  std::ostringstream out;
  // With badbit set the stream refuses every write, which gives Flush a failure to report.
  out.setstate(std::ios::badbit);
  TableWriter table(out);
  table.Write("a\tb\n");
  EXPECT_TRUE(table.Flush());
}

}  // namespace
}  // namespace nimb
