/*
 * Wraps POSIX file calls so that failures come back as errors naming the operation and the path.
 * Interrupted reads and writes are repeated. Where a descriptor must be closed after a failure,
 * errno is saved first, because close may overwrite it.
 */
#include "src/base/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "src/base/system_error.h"

namespace nimb {

Expected<std::string> ReadWholeFile(const std::string& path, int* errnum) {
  auto fail = [&](std::string_view op, int saved) {
    if (errnum != nullptr) *errnum = saved;
    return Unexpected(PathError(op, path, saved));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open", errno);
  std::string data;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      ::close(fd);
      return fail("read", saved);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Error WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error SyncDirectory(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", directory, errno);
  int rc = ::fsync(fd);
  int saved = errno;
  ::close(fd);
  return rc == 0 ? Error() : PathError("sync", directory, saved);
}

std::string_view DirectoryOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // "/x" gives "/", since cutting at the slash would leave an empty string; "a/b" gives "a".
  return slash == 0 ? "/" : path.substr(0, slash);
}

Error MakeDirectories(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : PathError("mkdir", path, ENOTDIR);
  }
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  size_t slash = parent.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    // For a missing /a/b/c with /a present, the calls go down to /a/b and then /a, which exists,
    // and create /a/b and /a/b/c on the way back.
    if (Error err = MakeDirectories(parent.substr(0, slash))) return err;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    int saved = errno;
    // Another process may have created the directory since the stat above, which counts as
    // success. lstat does not follow links, so a dangling symlink still yields the error.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return PathError("mkdir", path, saved);
  }
  return Error();
}

}  // namespace nimb
