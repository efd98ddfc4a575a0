// Hints: the one line that may follow the error that ends a command on a
// terminal, pointing the way out of the common dead ends (no client
// configuration, a context that does not exist, a client certificate to
// renew, a server certificate that the context's CA did not sign, a
// deadline (--timeout, or --wait-timeout for a machine not back in time), a
// mistyped command).
// Hint looks only at the error: the facts it needs (the contexts the file
// has, the commands the parser knew) travel in the error's payloads, put
// there where the error arose.
//
// Thread-safety: a pure function.
#ifndef NIMB_CLI_HINTS_H_
#define NIMB_CLI_HINTS_H_

#include <optional>
#include <string>

#include "src/base/error.h"

namespace nimb::cli {

// "hint: ..." without a line break, or nullopt when the error is none of
// the dead ends. Of several (a joined error), the first in the order
// above wins.
std::optional<std::string> Hint(const Error& err);

}  // namespace nimb::cli

#endif  // NIMB_CLI_HINTS_H_
