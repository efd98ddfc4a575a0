#include "src/runner/fan_out_table.h"

namespace nimb::runner {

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

}  // namespace nimb::runner
