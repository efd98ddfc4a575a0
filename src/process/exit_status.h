// The exit status both programs end with for an error, so that a script
// tells an invalid machine configuration apart from any other failure,
// whichever program read it.
//
// Thread-safety: a pure function.
#ifndef NIMB_PROCESS_EXIT_STATUS_H_
#define NIMB_PROCESS_EXIT_STATUS_H_

#include "src/base/error.h"

namespace nimb::process {

// 0 for no error; 2 for an error that is or wraps
// machineconfig::ErrInvalidMachineConfig; else 1.
int ExitStatus(const Error& err);

}  // namespace nimb::process

#endif  // NIMB_PROCESS_EXIT_STATUS_H_
