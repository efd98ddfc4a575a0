// Writing to a command's output or error stream with the failure as an
// Error value. Each call flushes, so a failure is seen by the call that
// caused it and output is never held back behind a later failure.
//
// Thread-safety: as the underlying stream; commands write from one thread.
#ifndef NIMB_BASE_OUTPUT_H_
#define NIMB_BASE_OUTPUT_H_

#include <ostream>
#include <string_view>

#include "src/base/error.h"

namespace nimb {

Error WriteTo(std::ostream& out, std::string_view data);

}  // namespace nimb

#endif  // NIMB_BASE_OUTPUT_H_
