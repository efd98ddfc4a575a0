#include "src/output/color.h"

#include <cstdlib>

#include "absl/strings/str_cat.h"
#include "src/base/text.h"

namespace nimb::output {

Error ColorFlag::Resolve() {
  if (text == "auto") {
    mode = ColorMode::kAuto;
  } else if (text == "always") {
    mode = ColorMode::kAlways;
  } else if (text == "never") {
    mode = ColorMode::kNever;
  } else {
    return Error::New(absl::StrCat("invalid argument ", Quote(text),
                                   " for \"--color\" flag: must be auto, always or never"));
  }
  return Error();
}

bool ColorFlag::Enabled(bool is_terminal) const {
  switch (mode) {
    case ColorMode::kAlways:
      return true;
    case ColorMode::kNever:
      return false;
    case ColorMode::kAuto:
      break;
  }
  const char* no_color = std::getenv("NO_COLOR");
  return is_terminal && (no_color == nullptr || *no_color == '\0');
}

}  // namespace nimb::output
