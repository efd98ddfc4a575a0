// Validate decides whether a MachineConfig may be given to a machine: it
// applies every rule in a fixed order and returns all failed ones; an empty
// list means valid. It never stops early and never fails itself.
//
// Thread-safety: may run concurrently on different or on the same unchanged
// records; the compiled version pattern is shared read-only.
#ifndef NIMB_MACHINECONFIG_VALIDATE_H_
#define NIMB_MACHINECONFIG_VALIDATE_H_

#include <vector>

#include "src/machineconfig/config.h"

namespace nimb::machineconfig {

// `config` may be null: one violation, empty field,
// "machine configuration is required".
std::vector<Violation> Validate(const MachineConfig* config);

}  // namespace nimb::machineconfig

#endif  // NIMB_MACHINECONFIG_VALIDATE_H_
