#include "src/runner/color_flag.h"

namespace nimb::runner {

void AddColorFlag(commandtree::Command& cmd, output::ColorFlag* flag) {
  cmd.AddFlag(&flag->text, {.name = "color",
                            .help = "when to colour the output: auto, always or never",
                            .default_value = "auto"});
  cmd.CompleteFlag("color", commandtree::Completion::Words({"auto", "always", "never"}));
}

}  // namespace nimb::runner
