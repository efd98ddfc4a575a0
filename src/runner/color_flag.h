// The --color flag on a command that colours its output: registered with
// its completion and bound to an output::ColorFlag, which the command
// resolves in its action before reading any file or opening a connection.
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
