// Atomic replacement of a file's content: a reader, or a crash at any
// moment, sees either the complete old content or the complete new one,
// never a mix, and a failure leaves the old file as it was with no
// temporary file behind. The new file is private to its owner (mode 0600).
//
// Thread-safety: functions on the file system. Writers that must not lose
// each other's changes take a FileLock around read, change and replace.
#ifndef NIMB_BASE_REPLACE_FILE_H_
#define NIMB_BASE_REPLACE_FILE_H_

#include <string>
#include <string_view>

#include "src/base/error.h"

namespace nimb {

// The path that `path` leads to after following symbolic links, each
// relative link taken from its own directory. A link to a missing file
// gives that file's path, so that the file can be created where the link
// points. Fails on a loop of links.
Expected<std::string> ResolveSymlinks(const std::string& path);

// Writes `data` to a new temporary file beside `path` (created exclusively
// with mode 0600), flushes it to stable storage, renames it over `path` and
// flushes the directory. `path` itself is replaced, not followed: resolve
// it first to replace the file a link points to.
Error ReplaceFile(const std::string& path, std::string_view data);

}  // namespace nimb

#endif  // NIMB_BASE_REPLACE_FILE_H_
