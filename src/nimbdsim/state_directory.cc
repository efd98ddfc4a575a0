/*
 * Opens or creates a directory for state files and reads, replaces, renames and removes files in
 * it by name. Names are resolved against the stored path, and a flag set at creation records
 * whether the directory is temporary and may be deleted as a whole.
 */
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
#include "src/base/file_system.h"
#include "src/base/replace_file.h"
#include "src/base/system_error.h"
#include "src/base/text.h"

namespace nimb::nimbdsim {
Expected<StateDirectory> StateDirectory::Open(const std::string& path) {
  std::error_code ec;
  // The result is false without an error when the directory already exists, which is how the mode
  // change below is skipped.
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
  // mkdtemp replaces the X characters in place, so the pattern must be writable and afterwards
  // holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Unexpected(Error::Wrap("create state directory", PathError("mkdtemp", pattern, errno)));
  }
  return StateDirectory(pattern, true);
}

std::string StateDirectory::PathOf(std::string_view name) const { return JoinPath(path_, name); }

Error StateDirectory::SyncDirectory() const { return nimb::SyncDirectory(path_); }

Error StateDirectory::WriteAtomically(std::string_view name, std::string_view data) const {
  return ReplaceFile(PathOf(name), data);
}

Expected<std::optional<std::string>> StateDirectory::Read(std::string_view name) const {
  int errnum = 0;
  Expected<std::string> data = ReadWholeFile(PathOf(name), &errnum);
  if (!data) {
    // A missing file is a normal result, reported as an empty optional; other failures remain
    // errors.
    if (errnum == ENOENT) return std::nullopt;
    return Unexpected(data.error());
  }
  return std::optional<std::string>(*std::move(data));
}

Error StateDirectory::Rename(std::string_view from, std::string_view to) const {
  if (::rename(PathOf(from).c_str(), PathOf(to).c_str()) != 0) {
    return PathError("rename", PathOf(from), errno);
  }
  // Syncing the directory makes the new name durable across a crash. An error from here means the
  // rename has already taken place.
  return SyncDirectory();
}

Error StateDirectory::Remove(std::string_view name) const {
  // Removing a name that does not exist counts as success, so the call can be repeated.
  if (::unlink(PathOf(name).c_str()) != 0 && errno != ENOENT) {
    return PathError("remove", PathOf(name), errno);
  }
  return Error();
}

void StateDirectory::RemoveTemporary() const {
  // A directory obtained through Open is never deleted here, whatever it contains.
  if (!temporary_) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace nimb::nimbdsim
