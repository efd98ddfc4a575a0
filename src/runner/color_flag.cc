/*
 * Binds --color to the flag's text, drawing the help and the accepted choices from one list so
 * that the two cannot disagree.
 */
#include "src/runner/color_flag.h"

#include <string>
#include <vector>

namespace nimb::runner {

void AddColorFlag(commandtree::Command& cmd, output::ColorFlag* flag) {
  std::vector<std::string> modes = {"auto", "always", "never"};
  cmd.AddFlag(&flag->text,
              {.name = "color",
               .help = "when to colour the output: " + commandtree::Alternatives(modes),
               .default_value = "auto",
               .choices = modes});
}

}  // namespace nimb::runner
