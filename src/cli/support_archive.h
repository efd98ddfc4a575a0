// SupportArchive writes one gzip-compressed tar archive (pax format) that
// appears at its path only when it is complete. It is written under a
// temporary name in the destination's directory, created exclusively with
// mode 0600 before anything else happens, so that a path that cannot be
// written fails before any machine is asked; Commit moves it to the path,
// refusing to replace anything that appeared there meanwhile. An archive
// that is not committed (an interrupt, a fatal error) is removed, so that
// neither the archive nor its temporary file remains.
//
// Entries come from memory or, for data of a size not known in advance,
// from a SpoolFile; libarchive does the tar and gzip encoding.
//
// Thread-safety: Add and AddSpooled may be called from any thread; each
// entry is written whole under the archive's lock. Commit and Discard are
// called once, after every writer is done.
#ifndef NIMB_CLI_SUPPORT_ARCHIVE_H_
#define NIMB_CLI_SUPPORT_ARCHIVE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "src/base/error.h"
#include "src/cli/spool_file.h"

struct archive;

namespace nimb::cli {

// `name` as one path component of an archive: every byte outside
// [A-Za-z0-9._:@+,=~-] as %XX (upper-case hex), "." and ".." with their dots
// encoded, and the empty name as "%". Distinct names stay distinct, and no
// name can climb out of its folder or into another's.
std::string ArchiveComponent(std::string_view name);

class SupportArchive {
 public:
  // Refuses a `path` that already names something (the archive is never
  // written over anything) or whose directory is missing or not writable,
  // then creates the temporary file. Entries get `time` as their
  // modification time.
  static Expected<std::unique_ptr<SupportArchive>> Create(const std::string& path, absl::Time time);
  // Discards the archive unless it was committed.
  ~SupportArchive();
  SupportArchive(const SupportArchive&) = delete;
  SupportArchive& operator=(const SupportArchive&) = delete;

  // Adds a regular file `name` (a relative path of clean components).
  Error Add(const std::string& name, std::string_view data);
  // Adds the content of `spool` as the file `name`.
  Error AddSpooled(const std::string& name, SpoolFile& spool);

  // Ends the archive, flushes it to stable storage and gives it its path.
  Error Commit();
  // Removes the temporary file; nothing remains.
  void Discard();

  const std::string& path() const { return path_; }
  // The directory the archive is written in, for temporary files that
  // should share its file system.
  const std::string& directory() const { return directory_; }

 private:
  SupportArchive(std::string path, std::string directory, std::string temporary, int fd,
                 absl::Time time);
  Error WriteEntry(const std::string& name, uint64_t size,
                   const std::function<Error()>& write_data);
  Error WriteData(std::string_view data);
  Error ArchiveError(std::string_view what);

  const std::string path_;
  const std::string directory_;
  const std::string temporary_;
  int fd_;
  const absl::Time time_;
  std::mutex mu_;
  ::archive* archive_;  // guarded by mu_
  bool done_ = false;   // committed or discarded
};

}  // namespace nimb::cli

#endif  // NIMB_CLI_SUPPORT_ARCHIVE_H_
