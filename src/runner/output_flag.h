// The -o/--output flag on a command: a choice of the formats the command
// writes, bound to an output::OutputFlag. The command tree refuses any
// other word before the command's action runs, as
// `invalid output format "X": must be table, json or yaml`.
//
// Thread-safety: commands are built on one thread.
#ifndef NIMB_RUNNER_OUTPUT_FLAG_H_
#define NIMB_RUNNER_OUTPUT_FLAG_H_

#include "src/commandtree/command.h"
#include "src/output/output_format.h"

namespace nimb::runner {

// Registers "-o, --output" (default "table") on `cmd`, bound to `flag`:
// table, json or yaml.
void AddOutputFlag(commandtree::Command& cmd, output::OutputFlag* flag);

// The same for a command that prints lines rather than one document: table
// or json (JSON lines).
void AddLineOutputFlag(commandtree::Command& cmd, output::OutputFlag* flag);

}  // namespace nimb::runner

#endif  // NIMB_RUNNER_OUTPUT_FLAG_H_
