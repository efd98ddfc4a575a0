// Plain file-system helpers shared by the commands and the configuration
// file: reading or writing a whole file, and creating a directory with its parents
// for files only their owner may read.
//
// Thread-safety: functions on the file system.
#ifndef NIMB_BASE_FILE_SYSTEM_H_
#define NIMB_BASE_FILE_SYSTEM_H_

#include <string>
#include <string_view>

#include "src/base/error.h"

namespace nimb {

// The whole content of `path`. On failure `errnum`, when given, receives
// the failing call's errno, so that callers can tell a missing file apart.
Expected<std::string> ReadWholeFile(const std::string& path, int* errnum = nullptr);

// Writes all of `data` to `fd`, retrying short and interrupted writes;
// `path` names the file in the error.
Error WriteAll(int fd, const std::string& path, std::string_view data);

// Flushes the directory's entries (a rename or creation in it) to stable
// storage.
Error SyncDirectory(const std::string& directory);

// The directory part of `path`, lexically: "." when it has no slash, "/"
// for a file in the root.
std::string_view DirectoryOf(std::string_view path);

// Creates every missing directory of `path` with mode 0700; an existing
// directory is accepted unchanged.
Error MakeDirectories(const std::string& path);

}  // namespace nimb

#endif  // NIMB_BASE_FILE_SYSTEM_H_
