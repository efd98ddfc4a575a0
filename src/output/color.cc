/*
 * Checks the flag text first; only for other texts does it read NO_COLOR, afresh on each call.
 */
#include "src/output/color.h"

#include <cstdlib>

namespace nimb::output {

bool ColorFlag::Enabled(bool is_terminal) const {
  if (text == "always") return true;
  if (text == "never") return false;
  const char* no_color = std::getenv("NO_COLOR");
  return is_terminal && (no_color == nullptr || *no_color == '\0');
}

}  // namespace nimb::output
