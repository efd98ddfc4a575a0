// Process-wide settings that the entry point applies before any connection
// exists: gRPC's own diagnostics must never reach the user's terminal, and a
// fleet may need more connections than the default limit of open files.
//
// Thread-safety: call from the main thread at start, before gRPC is used.
#ifndef NIMB_CLIENT_PROCESS_SETUP_H_
#define NIMB_CLIENT_PROCESS_SETUP_H_

#include "src/base/error.h"

namespace nimb::client {

// Raises the soft limit of open files to the hard limit.
Error RaiseOpenFileLimit();

// Discards every log line that gRPC or Protocol Buffers would write on
// standard error.
void SilenceGrpcLogging();

}  // namespace nimb::client

#endif  // NIMB_CLIENT_PROCESS_SETUP_H_
