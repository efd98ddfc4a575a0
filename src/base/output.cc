#include "src/base/output.h"

#include <cerrno>
#include <cstring>

#include "absl/strings/str_cat.h"

namespace nimb {

Error WriteTo(std::ostream& out, std::string_view data) {
  errno = 0;
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.flush();
  if (out.fail()) {
    int saved = errno;
    return Error::New(
        absl::StrCat("write: ", saved ? std::strerror(saved) : "output stream failed"));
  }
  return Error();
}

}  // namespace nimb
