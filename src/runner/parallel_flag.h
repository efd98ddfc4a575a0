// The --parallel flag of a command that reaches many machines: how many at
// once, from 1 to 256, 4 unless given.
//
// Thread-safety: commands are built on one thread.
#ifndef NIMB_RUNNER_PARALLEL_FLAG_H_
#define NIMB_RUNNER_PARALLEL_FLAG_H_

#include <string_view>

#include "src/commandtree/command.h"

namespace nimb::runner {

// Registers "--parallel" on `cmd`, bound to `parallel`; its help says what
// the command does with that many machines at once ("call", "connect to").
void AddParallelFlag(commandtree::Command& cmd, int* parallel, std::string_view per_machine);

}  // namespace nimb::runner

#endif  // NIMB_RUNNER_PARALLEL_FLAG_H_
