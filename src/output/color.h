// When a command colours what it prints: the value of its --color flag
// (auto, always or never) checked once in the action, then asked per stream.
// "auto" colours only a terminal, and not at all when the NO_COLOR
// environment variable is set to anything but the empty text; "always" and
// "never" are the user's explicit choice and win over NO_COLOR.
//
// Thread-safety: a plain value; read-only once resolved.
#ifndef NIMB_OUTPUT_COLOR_H_
#define NIMB_OUTPUT_COLOR_H_

#include <string>

#include "src/base/error.h"

namespace nimb::output {

enum class ColorMode { kAuto, kAlways, kNever };

struct ColorFlag {
  std::string text = "auto";
  ColorMode mode = ColorMode::kAuto;

  // Checks `text`: anything but auto, always or never is
  // `invalid argument "X" for "--color" flag: must be auto, always or never`.
  Error Resolve();
  // Whether to colour a stream that is (or is not) a terminal.
  bool Enabled(bool is_terminal) const;
};

}  // namespace nimb::output

#endif  // NIMB_OUTPUT_COLOR_H_
