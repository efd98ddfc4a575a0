// Careful file output for secrets: WriteExclusiveFile creates a new file
// readable by its owner only, writes and flushes it to stable storage, and
// removes it again on any failure; WriteGeneratedArtifacts writes the
// machine and client configuration into a directory, all or nothing.
//
// Thread-safety: functions on the file system; exclusive creation makes
// concurrent runs into one directory safe against each other.
#ifndef NIMB_CLI_SECRET_FILES_H_
#define NIMB_CLI_SECRET_FILES_H_

#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace nimb::cli {

Error WriteExclusiveFile(const std::string& path, std::string_view data);

// The error WriteExclusiveFile gives when `path` already names something (a
// file, a directory, a link), found before any work whose result would be
// thrown away; the exclusive create still decides a race.
Error CheckNewFilePath(const std::string& path);

// Creates `directory` (mode 0700, parents too) when missing, then writes
// "machine.yaml" and "nimbconfig" into it; returns the two paths.
Expected<std::vector<std::string>> WriteGeneratedArtifacts(const std::string& directory,
                                                           std::string_view machine_config,
                                                           std::string_view client_config);

}  // namespace nimb::cli

#endif  // NIMB_CLI_SECRET_FILES_H_
