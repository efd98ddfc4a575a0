#include "src/runner/fan_out_table.h"

#include "src/runner/parallel_flag.h"

namespace nimb::runner {

void AddFanOutTableFlags(commandtree::Command& cmd, FanOutTableOptions* options) {
  AddParallelFlag(cmd, &options->parallel, "call");
  // The path without the root's name: "status", "k3s status".
  const std::string path = cmd.Path();
  options->progress_name = path.substr(path.find(' ') + 1);
}

}  // namespace nimb::runner
