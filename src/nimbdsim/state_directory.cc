#include "src/nimbdsim/state_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "src/base/system_error.h"
#include "src/base/text.h"

namespace nimb::nimbdsim {
namespace {

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace

Expected<StateDirectory> StateDirectory::Open(const std::string& path) {
  std::error_code ec;
  const bool created = std::filesystem::create_directories(path, ec);
  if (ec) {
    return Unexpected(
        Error::New(absl::StrCat("create state directory ", Quote(path), ": ", ec.message())));
  }
  // Only a directory this call created gets its mode set; an existing one
  // keeps what its owner chose.
  if (created && ::chmod(path.c_str(), 0700) != 0) {
    return Unexpected(Error::Wrap("create state directory", PathError("chmod", path, errno)));
  }
  return StateDirectory(path, false);
}

Expected<StateDirectory> StateDirectory::CreateTemporary() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      absl::StrCat(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", "/nimbd-sim-state-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Unexpected(Error::Wrap("create state directory", PathError("mkdtemp", pattern, errno)));
  }
  return StateDirectory(pattern, true);
}

std::string StateDirectory::PathOf(std::string_view name) const { return JoinPath(path_, name); }

Error StateDirectory::SyncDirectory() const {
  int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path_, errno);
  int result = ::fsync(fd);
  int saved = errno;
  ::close(fd);
  return result == 0 ? Error() : PathError("sync", path_, saved);
}

Error StateDirectory::WriteAtomically(std::string_view name, std::string_view data) const {
  std::string temp = PathOf(absl::StrFormat(".%s.XXXXXX", name));
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return PathError("create", temp, errno);
  Error err = WriteAll(fd, data, temp);
  if (!err && ::fsync(fd) != 0) err = PathError("sync", temp, errno);
  if (::close(fd) != 0 && !err) err = PathError("close", temp, errno);
  if (!err && ::rename(temp.c_str(), PathOf(name).c_str()) != 0) {
    err = PathError("rename", temp, errno);
  }
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  return SyncDirectory();
}

Error StateDirectory::Rename(std::string_view from, std::string_view to) const {
  if (::rename(PathOf(from).c_str(), PathOf(to).c_str()) != 0) {
    return PathError("rename", PathOf(from), errno);
  }
  return SyncDirectory();
}

Error StateDirectory::Remove(std::string_view name) const {
  if (::unlink(PathOf(name).c_str()) != 0 && errno != ENOENT) {
    return PathError("remove", PathOf(name), errno);
  }
  return Error();
}

void StateDirectory::RemoveTemporary() const {
  if (!temporary_) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace nimb::nimbdsim
