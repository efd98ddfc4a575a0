// Errors of operating-system calls, worded "<op> <path>: <reason>" with the
// reason in lower case ("open machine.yaml: file exists"), and lexical path
// cleaning for the paths that nimbctl prints.
//
// Thread-safety: pure functions.
#ifndef NIMB_BASE_SYSTEM_ERROR_H_
#define NIMB_BASE_SYSTEM_ERROR_H_

#include <string>
#include <string_view>

#include "src/base/error.h"

namespace nimb {

// The reason for an errno value, in lower case: "no such file or directory".
std::string ErrnoText(int errnum);

// "<op> <path>: <reason>".
Error PathError(std::string_view op, std::string_view path, int errnum);

// The shortest lexically equivalent path: repeated and trailing slashes
// removed, "." elements removed, ".." elements resolved where possible; an
// empty result is ".".
std::string CleanPath(std::string_view path);

// `dir` and `name` joined with "/" and cleaned; an empty `dir` gives `name`.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace nimb

#endif  // NIMB_BASE_SYSTEM_ERROR_H_
