// The flags of the fanned-out table sequence, apart from tables.cc so that
// the cell functions there stay free of the command tree.
#include "src/cli/tables.h"
#include "src/commandtree/command.h"

namespace nimb::cli {

void AddFanOutTableFlags(commandtree::Command& cmd, FanOutTableOptions* options) {
  cmd.AddFlag(&options->parallel, {.name = "parallel",
                                   .help = "how many machines to call at once (1 to 256)",
                                   .default_value = 4,
                                   .min = 1,
                                   .max = 256});
  // The path without the root's name: "status", "k3s status".
  const std::string path = cmd.Path();
  options->progress_name = path.substr(path.find(' ') + 1);
}

}  // namespace nimb::cli
