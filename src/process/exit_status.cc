/*
 * Tests for no error first, then separates invalid configuration from other failures.
 */
#include "src/process/exit_status.h"

#include "src/machineconfig/input.h"

namespace nimb::process {

int ExitStatus(const Error& err) {
  if (!err) return 0;
  return err.Is(machineconfig::ErrInvalidMachineConfig()) ? 2 : 1;
}

}  // namespace nimb::process
