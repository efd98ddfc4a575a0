/*
 * Runs a table of flag, NO_COLOR and terminal combinations through ColorFlag::Enabled, changing
 * the process environment before each call.
 */
#include "src/output/color.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace nimb::output {
namespace {

struct ColorCase {
  std::string flag;
  std::optional<std::string> no_color;  // unset when absent
  bool terminal;
  bool colour;
};

TEST(ColorFlagTest, FlagTerminalAndNoColorDecide) {
  const ColorCase cases[] = {
      {"auto", std::nullopt, true, true},
      {"auto", std::nullopt, false, false},
      {"auto", "1", true, false},
      {"auto", "", true, true},
      {"always", std::nullopt, false, true},
      {"always", "1", false, true},
      {"never", std::nullopt, true, false},
  };
  for (const ColorCase& c : cases) {
    if (c.no_color) {
      // The 1 overwrites an earlier row's value; otherwise the row with "" would still see "1" and
      // come out uncoloured.
      setenv("NO_COLOR", c.no_color->c_str(), 1);
    } else {
      // An absent value must really be absent, not left over from the row before.
      unsetenv("NO_COLOR");
    }
    ColorFlag flag{.text = c.flag};
    EXPECT_EQ(flag.Enabled(c.terminal), c.colour)
        << c.flag << " NO_COLOR=" << c.no_color.value_or("(unset)") << " terminal=" << c.terminal;
  }
  unsetenv("NO_COLOR");
}

}  // namespace
}  // namespace nimb::output
