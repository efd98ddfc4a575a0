// SpoolFile holds data of a size not known in advance on disk rather than in
// memory: an anonymous file (it has no name, so nothing is left behind
// however the process ends) in a directory the caller chooses, appended to
// through a small buffer and read back from its start.
//
// A tar entry's size goes into its header, before its data, so a log that
// arrives as a stream of unknown length is spooled to such a file first and
// copied into the archive once it is complete: the log is never held in
// memory whole, and asking the machine twice (once for the size) could give
// two different logs.
//
// Thread-safety: one SpoolFile belongs to one thread.
#ifndef NIMB_CLI_SPOOL_FILE_H_
#define NIMB_CLI_SPOOL_FILE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace nimb::cli {

class SpoolFile {
 public:
  // A new, empty file in `directory`, readable by its owner only.
  static Expected<std::unique_ptr<SpoolFile>> Create(const std::string& directory);
  ~SpoolFile();
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  Error Append(std::string_view data);

  // The bytes appended so far.
  uint64_t size() const { return size_; }

  // Hands everything appended, from the start, to `consume` in pieces of
  // at most kChunkSize bytes; stops at the first error.
  Error ReadAll(const std::function<Error(std::string_view)>& consume);

  static constexpr size_t kChunkSize = 64 * 1024;

 private:
  SpoolFile(int fd, std::string directory);
  Error Flush();

  const int fd_;
  const std::string directory_;  // names the file in errors
  std::string buffer_;
  uint64_t size_ = 0;
};

}  // namespace nimb::cli

#endif  // NIMB_CLI_SPOOL_FILE_H_
