#include "src/runner/output_flag.h"

namespace nimb::runner {

void AddOutputFlag(commandtree::Command& cmd, output::OutputFlag* flag) {
  cmd.AddFlag(&flag->text, {.name = "output",
                            .shorthand = 'o',
                            .help = "output format: table, json or yaml",
                            .default_value = "table"});
  cmd.CompleteFlag("output", commandtree::Completion::Words({"table", "json", "yaml"}));
}

}  // namespace nimb::runner
