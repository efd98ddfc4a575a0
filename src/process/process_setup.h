// Process-wide settings that both programs apply at start, before any
// connection exists: gRPC's own diagnostics must never reach the user's
// terminal, a fleet may need more connections than the default limit of open
// files, and gRPC's locks must not pay for a debugging aid.
//
// Thread-safety: call from the main thread at start, before gRPC is used.
#ifndef NIMB_PROCESS_PROCESS_SETUP_H_
#define NIMB_PROCESS_PROCESS_SETUP_H_

#include "src/base/error.h"

namespace nimb::process {

// Raises the soft limit of open files to the hard limit.
Error RaiseOpenFileLimit();

// Discards every log line that gRPC or Protocol Buffers would write on
// standard error.
void SilenceGrpcLogging();

// Turns off Abseil's lock-order checking, which the system's Abseil leaves on:
// it records every lock that gRPC takes in a global graph, a twentieth of the
// client's CPU time on a fan-out.
void DisableMutexDeadlockDetection();

}  // namespace nimb::process

#endif  // NIMB_PROCESS_PROCESS_SETUP_H_
