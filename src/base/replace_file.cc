/*
 * Resolves symbolic links, and replaces a file by renaming a finished, synced sibling over it.
 * Neither function calls the other, so a caller that wants to write through a link passes the
 * result of ResolveSymlinks to ReplaceFile.
 */
#include "src/base/replace_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "absl/strings/str_cat.h"
#include "src/base/file_system.h"
#include "src/base/system_error.h"

namespace nimb {
namespace {

// The same limit on links followed as the kernel's for one path lookup.
constexpr int kMaxSymlinks = 40;

std::string_view BaseOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Expected<std::string> ResolveSymlinks(const std::string& path) {
  std::string current = path;
  // Looks at one path per pass: up to 40 links are followed, and if the 41st path is still a link
  // the walk ends in ELOOP.
  for (int hops = 0; hops <= kMaxSymlinks; ++hops) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;
      return Unexpected(PathError("lstat", current, errno));
    }
    if (!S_ISLNK(st.st_mode)) return current;
    // Some file systems report size 0 for a link, hence the fallback.
    std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1);
    ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return Unexpected(PathError("readlink", current, errno));
    // readlink adds no terminating null, so n alone gives the length.
    std::string link(target.data(), static_cast<size_t>(n));
    // Not cleaned lexically: ".." after a linked directory is the kernel's
    // business.
    current =
        link.starts_with('/') ? link : absl::StrCat(std::string(DirectoryOf(current)), "/", link);
  }
  return Unexpected(PathError("resolve", path, ELOOP));
}

Error ReplaceFile(const std::string& path, std::string_view data) {
  std::string temp =
      JoinPath(DirectoryOf(path), absl::StrCat(".", std::string(BaseOf(path)), ".tmp-XXXXXX"));
  // Fills in the X characters inside temp itself, so the later messages, unlink and rename use the
  // real name.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return PathError("create temporary file", temp, errno);
  // The argument is built before fail runs, so errno is read before close and unlink can change
  // it.
  auto fail = [&](const Error& err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return err;
  };
  if (::fchmod(fd, 0600) != 0) return fail(PathError("chmod", temp, errno));
  if (Error err = WriteAll(fd, temp, data)) return fail(err);
  // The data must be durable before the rename, or a crash could leave the final name on
  // incomplete content.
  if (::fsync(fd) != 0) return fail(PathError("sync", temp, errno));
  // Not routed through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    return PathError("close", temp, saved);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    return PathError("rename", temp, saved);
  }
  return SyncDirectory(std::string(DirectoryOf(path)));
}

}  // namespace nimb
