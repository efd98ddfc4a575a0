// The --color flag on a command that colours its output: a choice of auto,
// always or never, bound to an output::ColorFlag. The command tree refuses
// any other word before the command's action runs.
//
// Thread-safety: commands are built on one thread.
#ifndef NIMB_RUNNER_COLOR_FLAG_H_
#define NIMB_RUNNER_COLOR_FLAG_H_

#include "src/commandtree/command.h"
#include "src/output/color.h"

namespace nimb::runner {

// Registers "--color" (default "auto") on `cmd`, bound to `flag`.
void AddColorFlag(commandtree::Command& cmd, output::ColorFlag* flag);

}  // namespace nimb::runner

#endif  // NIMB_RUNNER_COLOR_FLAG_H_
