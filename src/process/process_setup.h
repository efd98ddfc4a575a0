// Process-wide settings that both programs apply at start, before any
// connection exists: the termination signals are left to the signal
// watcher, gRPC's own diagnostics must never reach the user's terminal, a
// fleet may need more connections than the default limit of open files,
// and gRPC's locks must not pay for a debugging aid.
//
// Thread-safety: call from the main thread at start, before gRPC is used.
#ifndef NIMB_PROCESS_PROCESS_SETUP_H_
#define NIMB_PROCESS_PROCESS_SETUP_H_

#include "src/base/error.h"

namespace nimb::process {

// The start-up both programs share, before any other thread exists:
// SIGINT and SIGTERM blocked for the signal watcher (base/signals.h), then
// SilenceGrpcLogging, DisableMutexDeadlockDetection and RaiseOpenFileLimit.
// Returns the error of raising the limit, which leaves the program able to
// run: each program decides whether to mention it.
Error SetUpProcess();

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
