/*
 * Writes generated files that must not replace anything and must not be left half written.
 * WriteGeneratedArtifacts creates the directory and calls WriteExclusiveFile for each file,
 * undoing the earlier ones if a later one fails. CheckNewFilePath is an early test that shares its
 * error text with the exclusive create.
 */
#include "src/cli/secret_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "absl/strings/str_cat.h"
#include "src/base/file_system.h"
#include "src/base/system_error.h"
#include "src/base/text.h"

namespace nimb::cli {
namespace {

Error FileError(std::string_view what, const std::string& path, const Error& cause) {
  return Error::Wrap(absl::StrCat(std::string(what), " ", Quote(path)), cause);
}

Error CreateError(const std::string& path, int errnum) {
  return FileError("create generated file", path, PathError("open", path, errnum));
}

}  // namespace

Error CheckNewFilePath(const std::string& path) {
  // lstat does not follow links, so a dangling link counts as existing, just as it does for
  // O_EXCL. Other lstat failures are left for the open to report.
  struct stat existing;
  if (::lstat(path.c_str(), &existing) == 0) return CreateError(path, EEXIST);
  return Error();
}

Error WriteExclusiveFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return CreateError(path, errno);

  // Callers build the cause before this runs, so close and unlink cannot disturb the errno it
  // records.
  auto fail = [&](std::string_view what, const Error& cause) {
    ::close(fd);
    ::unlink(path.c_str());
    return FileError(what, path, cause);
  };
  // The umask may have taken bits from the mode given to open: 0277 would leave 0400. This sets
  // exactly 0600.
  if (::fchmod(fd, 0600) != 0)
    return fail("secure generated file", PathError("chmod", path, errno));
  if (Error err = WriteAll(fd, path, data)) return fail("write generated file", err);
  if (::fsync(fd) != 0) return fail("sync generated file", PathError("sync", path, errno));
  if (::close(fd) != 0) {
    // unlink may overwrite errno, so it is saved first. The descriptor is not closed a second
    // time.
    int saved = errno;
    ::unlink(path.c_str());
    return FileError("close generated file", path, PathError("close", path, saved));
  }
  return Error();
}

Expected<std::vector<std::string>> WriteGeneratedArtifacts(const std::string& directory,
                                                           std::string_view machine_config,
                                                           std::string_view client_config) {
  if (Error err = MakeDirectories(directory)) {
    return Unexpected(Error::Wrap(absl::StrCat("create output directory ", Quote(directory)), err));
  }
  const std::pair<std::string_view, std::string_view> files[] = {{"machine.yaml", machine_config},
                                                                 {"nimbconfig", client_config}};
  std::vector<std::string> written;
  for (const auto& [name, data] : files) {
    std::string path = JoinPath(directory, name);
    if (Error err = WriteExclusiveFile(path, data)) {
      // Only files finished by this call are removed. If nimbconfig already exists, the new
      // machine.yaml goes and the old nimbconfig stays.
      for (const std::string& done : written) ::unlink(done.c_str());
      return Unexpected(err);
    }
    written.push_back(std::move(path));
  }
  return written;
}

}  // namespace nimb::cli
