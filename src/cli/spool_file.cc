/*
 * Collects data of unknown length in a temporary file without a name and plays it back in chunks.
 * Append gathers small pieces in a buffer and Flush writes them out; ReadAll flushes first, then
 * reads from the start. Since the file has no name, its space is freed once the descriptor is
 * closed.
 */
#include "src/cli/spool_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "src/base/file_system.h"
#include "src/base/system_error.h"

namespace nimb::cli {
namespace {

// An unnamed file: O_TMPFILE where the file system has it, else a new
// name that is removed at once.
Expected<int> OpenAnonymous(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // These errors can mean that O_TMPFILE is not supported, so the named way is tried; others, such
  // as ENOSPC, are final.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return Unexpected(PathError("create a temporary file in", directory, errno));
  }
  std::string name = JoinPath(directory, ".nimb-spool-XXXXXX");
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Unexpected(PathError("create a temporary file in", directory, errno));
  ::unlink(name.c_str());
  return fd;
}

}  // namespace

Expected<std::unique_ptr<SpoolFile>> SpoolFile::Create(const std::string& directory) {
  Expected<int> fd = OpenAnonymous(directory);
  if (!fd) return Unexpected(fd.error());
  return std::unique_ptr<SpoolFile>(new SpoolFile(*fd, directory));
}

SpoolFile::SpoolFile(int fd, std::string directory) : fd_(fd), directory_(std::move(directory)) {
  buffer_.reserve(kChunkSize);
}

SpoolFile::~SpoolFile() { ::close(fd_); }

Error SpoolFile::Append(std::string_view data) {
  size_ += data.size();
  // Flushing first keeps the bytes in order. A piece of kChunkSize or more then skips the buffer,
  // which therefore never holds more than kChunkSize.
  if (buffer_.size() + data.size() > kChunkSize) {
    if (Error err = Flush()) return err;
    if (data.size() >= kChunkSize) return WriteAll(fd_, directory_, data);
  }
  buffer_.append(data);
  return Error();
}

Error SpoolFile::Flush() {
  Error err = WriteAll(fd_, directory_, buffer_);
  buffer_.clear();
  return err;
}

Error SpoolFile::ReadAll(const std::function<Error(std::string_view)>& consume) {
  if (Error err = Flush()) return err;
  std::string chunk(kChunkSize, '\0');
  for (uint64_t offset = 0; offset < size_;) {
    // pread leaves the file position alone, so later appends still land at the end.
    ssize_t n = ::pread(fd_, chunk.data(), chunk.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read a temporary file in", directory_, errno);
    // End of file before size_ bytes means data is missing; without this check the loop would
    // never end.
    if (n == 0) return PathError("read a temporary file in", directory_, EIO);
    offset += static_cast<uint64_t>(n);
    if (Error err = consume(std::string_view(chunk.data(), static_cast<size_t>(n)))) return err;
  }
  return Error();
}

}  // namespace nimb::cli
