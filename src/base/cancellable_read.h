// Reading a descriptor that may never deliver (a terminal, a pipe whose
// writer waits) in a way that cancellation ends: the wait covers both the
// descriptor and a wake-up the context's cancellation sends, so an
// interrupt ends the read even while nothing arrives.
//
// Thread-safety: one read per call; the context may be cancelled from any
// thread.
#ifndef NIMB_BASE_CANCELLABLE_READ_H_
#define NIMB_BASE_CANCELLABLE_READ_H_

#include <cstddef>
#include <string>

#include "src/base/context.h"
#include "src/base/error.h"

namespace nimb {

// Everything `fd` delivers until end of file, or its first `limit` bytes;
// the context's error as soon as it is cancelled; `name` names the
// descriptor in a read error.
Expected<std::string> ReadUntilCancelled(const Context& ctx, int fd, size_t limit,
                                         const std::string& name);

}  // namespace nimb

#endif  // NIMB_BASE_CANCELLABLE_READ_H_
