/*
 * Words system call failures and tidies paths by their spelling alone, without asking the file
 * system whether anything exists.
 */
#include "src/base/system_error.h"

#include <cstring>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"

namespace nimb {

std::string ErrnoText(int errnum) {
  std::string text = std::strerror(errnum);
  // Only the first letter changes, so "No such file or directory" keeps the rest as strerror gives
  // it.
  if (!text.empty()) text[0] = absl::ascii_tolower(static_cast<unsigned char>(text[0]));
  return text;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  return Error::New(absl::StrCat(std::string(op), " ", std::string(path), ": ", ErrnoText(errnum)));
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  for (absl::string_view part : absl::StrSplit(absl::string_view(path.data(), path.size()), '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the element before it, if there is one to remove. With none left it is kept
      // in a relative path and dropped at the root: "a/../../b" gives "../b", and "/../a" gives
      // "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.emplace_back("..");
      }
      continue;
    }
    parts.emplace_back(part);
  }
  std::string joined = absl::StrJoin(parts, "/");
  if (rooted) return "/" + joined;
  return joined.empty() ? "." : joined;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  // Joining an empty dir with "/" would turn a relative name into a rooted path.
  if (dir.empty()) return CleanPath(name);
  return CleanPath(absl::StrCat(std::string(dir), "/", std::string(name)));
}

}  // namespace nimb
