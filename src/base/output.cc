#include "src/base/output.h"

#include <cerrno>
#include <iostream>

#include "absl/strings/str_cat.h"
#include "src/base/system_error.h"

namespace nimb {
namespace {

// The name a failed write is reported under: the process's standard streams
// by their device names, as operators know them from other tools.
const char* StreamName(const std::ostream& out) {
  if (&out == &std::cout) return "/dev/stdout";
  if (&out == &std::cerr) return "/dev/stderr";
  return "output stream";
}

}  // namespace

Error WriteTo(std::ostream& out, std::string_view data) {
  errno = 0;
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.flush();
  if (out.fail()) {
    int saved = errno;
    if (saved != 0) return PathError("write", StreamName(out), saved);
    return Error::New(absl::StrCat("write ", StreamName(out), ": output stream failed"));
  }
  return Error();
}

}  // namespace nimb
