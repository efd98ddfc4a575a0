// The -o/--output flag on a command: registered with its completion and
// bound to an output::OutputFlag, which the command resolves in its action.
//
// Thread-safety: commands are built on one thread.
#ifndef NIMB_RUNNER_OUTPUT_FLAG_H_
#define NIMB_RUNNER_OUTPUT_FLAG_H_

#include "src/commandtree/command.h"
#include "src/output/output_format.h"

namespace nimb::runner {

// Registers "-o, --output" (default "table") on `cmd`, bound to `flag`.
void AddOutputFlag(commandtree::Command& cmd, output::OutputFlag* flag);

}  // namespace nimb::runner

#endif  // NIMB_RUNNER_OUTPUT_FLAG_H_
