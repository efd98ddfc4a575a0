/*
 * Pins the exact text of formatted numbers and of escaped families and samples.
 */
#include "src/exporter/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nimb::exporter {
namespace {

TEST(FormatValueTest, WritesWhatReadsBackTheSame) {
  struct Case {
    double value;
    const char* text;
  };
  // The integer 18446744073709551615 has no exact double and rounds up to 2^64, hence the 6 at the
  // end of its text.
  const Case kCases[] = {
      {0, "0"},
      {1, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e21, "1e+21"},
      {18446744073709551615.0, "18446744073709551616"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : kCases) EXPECT_EQ(FormatValue(c.value), c.text) << c.text;
}

TEST(ExpositionTest, EscapesHelpAndLabelValues) {
  Exposition out;
  out.Family("nimb_x", "gauge", "back\\slash and\nnewline \"kept\"");
  // Label a holds both a backslash followed by n and a real newline; they must come out
  // differently, as \\n and \n.
  out.Sample("nimb_x", {{"a", "q\"b\\n\nl"}, {"b", ""}}, 1);
  out.Sample("nimb_x", 2);
  EXPECT_EQ(out.text(),
            "# HELP nimb_x back\\\\slash and\\nnewline \"kept\"\n"
            "# TYPE nimb_x gauge\n"
            "nimb_x{a=\"q\\\"b\\\\n\\nl\",b=\"\"} 1\n"
            "nimb_x 2\n");
}

}  // namespace
}  // namespace nimb::exporter
