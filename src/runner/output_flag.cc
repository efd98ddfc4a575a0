#include "src/runner/output_flag.h"

namespace nimb::runner {

void AddOutputFlag(commandtree::Command& cmd, output::OutputFlag* flag) {
  cmd.AddStringFlag("output", 'o', &flag->text, "table", "output format: table, json or yaml");
  cmd.CompleteFlag("output", commandtree::Completion::Words({"table", "json", "yaml"}));
}

}  // namespace nimb::runner
