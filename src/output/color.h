// When a command colours what it prints: the value of its --color flag
// (auto, always or never; runner/color_flag.h declares the flag, whose
// choice the command tree checks), asked per stream. "auto" colours only a
// terminal, and not at all when the NO_COLOR environment variable is set to
// anything but the empty text; "always" and "never" are the user's explicit
// choice and win over NO_COLOR.
//
// Thread-safety: a plain value.
#ifndef NIMB_OUTPUT_COLOR_H_
#define NIMB_OUTPUT_COLOR_H_

#include <string>

namespace nimb::output {

struct ColorFlag {
  std::string text = "auto";

  // Whether to colour a stream that is (or is not) a terminal.
  bool Enabled(bool is_terminal) const;
};

}  // namespace nimb::output

#endif  // NIMB_OUTPUT_COLOR_H_
