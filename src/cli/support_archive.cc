/*
 * Streams tar entries through one libarchive writer straight into a temporary file's descriptor.
 * Create makes that file and opens the writer on it, WriteEntry turns each added item into a
 * header, data and finish sequence, and Commit closes the writer, syncs, closes the descriptor and
 * renames. mu_ is held for a whole entry because the writer can have just one entry open at a
 * time. The destructor runs Discard, which reads archive_, fd_ and done_ to see what is left to
 * undo, so it can follow a failed Create, a failed Commit or a successful one.
 */
#include "src/cli/support_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "src/base/file_system.h"
#include "src/base/system_error.h"
#include "src/base/text.h"

namespace nimb::cli {
namespace {

// '%' and '/' must stay out of this list: '%' starts an escape, and '/' would split the component
// in two.
bool KeptInComponent(char c) {
  return absl::ascii_isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("._:@+,=~-").find(c) != std::string_view::npos;
}

std::string Encoded(char c) { return absl::StrFormat("%%%02X", static_cast<unsigned char>(c)); }

Error CreateError(const std::string& path, const Error& cause) {
  return Error::Wrap(absl::StrCat("create support archive ", Quote(path)), cause);
}

// Renames `from` to `to` unless `to` exists. Where the file system cannot
// rename that way, a hard link does the same: it fails on an existing name.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

std::string ArchiveComponent(std::string_view name) {
  // No other name gives a lone "%", since Encoded puts two hex digits after it.
  if (name.empty()) return "%";
  // Dots are kept characters, so the loop below would let these two through as path steps. Longer
  // runs such as "..." are ordinary names and stay as they are.
  if (name == "." || name == "..") {
    std::string dots;
    for (char c : name) dots += Encoded(c);
    return dots;
  }
  std::string component;
  for (char c : name) {
    if (KeptInComponent(c)) {
      component += c;
    } else {
      component += Encoded(c);
    }
  }
  return component;
}

Expected<std::unique_ptr<SupportArchive>> SupportArchive::Create(const std::string& path,
                                                                 absl::Time time) {
  struct stat existing;
  // lstat does not follow links, so even a dangling symbolic link at the path counts as existing.
  if (::lstat(path.c_str(), &existing) == 0) {
    return Unexpected(
        CreateError(path, PathError("open", path, S_ISDIR(existing.st_mode) ? EISDIR : EEXIST)));
  }
  // A missing directory also gives ENOENT and is caught by mkostemps below; a parent that is a
  // plain file gives ENOTDIR and stops here.
  if (errno != ENOENT) return Unexpected(CreateError(path, PathError("open", path, errno)));
  const std::string directory(DirectoryOf(path));
  // Without a slash, npos + 1 wraps to 0 and the whole path is the base name.
  std::string base = path.substr(path.find_last_of('/') + 1);
  std::string temporary = JoinPath(directory, absl::StrCat(".", base, ".XXXXXX.tmp"));
  // Fills in the X's in place; 4 is the length of ".tmp". Sharing the destination's directory lets
  // Commit rename or link within one file system.
  int fd = ::mkostemps(temporary.data(), 4, O_CLOEXEC);
  if (fd < 0) {
    return Unexpected(CreateError(path, PathError("create a file in", directory, errno)));
  }
  // From here the object owns the descriptor and the file, so each early return below closes and
  // removes them through the destructor.
  auto archive = std::unique_ptr<SupportArchive>(
      new SupportArchive(path, directory, std::move(temporary), fd, time));
  if (::fchmod(fd, 0600) != 0) {
    return Unexpected(CreateError(path, PathError("chmod", archive->temporary_, errno)));
  }
  ::archive* a = archive->archive_;
  // Filter and format must be set before the writer is opened. A last block of 1 byte means the
  // output gets no padding at its end.
  if (archive_write_add_filter_gzip(a) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(a) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK ||
      archive_write_open_fd(a, fd) != ARCHIVE_OK) {
    return Unexpected(archive->ArchiveError("start"));
  }
  return archive;
}

SupportArchive::SupportArchive(std::string path, std::string directory, std::string temporary,
                               int fd, absl::Time time)
    : path_(std::move(path)),
      directory_(std::move(directory)),
      temporary_(std::move(temporary)),
      fd_(fd),
      time_(time),
      archive_(archive_write_new()) {}

SupportArchive::~SupportArchive() { Discard(); }

// Reads the writer's latest error, so call it straight after the failing call and, once the
// archive is shared, with mu_ held.
Error SupportArchive::ArchiveError(std::string_view what) {
  const char* text = archive_error_string(archive_);
  return Error::New(absl::StrCat(std::string(what), " support archive ", Quote(path_), ": ",
                                 text != nullptr ? text : "unknown error"));
}

Error SupportArchive::Add(const std::string& name, std::string_view data) {
  return WriteEntry(name, data.size(), [&] { return WriteData(data); });
}

Error SupportArchive::AddSpooled(const std::string& name, SpoolFile& spool) {
  // The tar header carries the size ahead of the data, so the spool must be complete before this
  // call.
  return WriteEntry(name, spool.size(), [&] {
    return spool.ReadAll([&](std::string_view chunk) { return WriteData(chunk); });
  });
}

Error SupportArchive::WriteEntry(const std::string& name, uint64_t size,
                                 const std::function<Error()>& write_data) {
  // write_data runs with this lock held, and the mutex is not recursive: a callback must not call
  // Add, AddSpooled, Commit or Discard.
  std::lock_guard<std::mutex> lock(mu_);
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                 archive_entry_free);
  archive_entry_set_pathname(entry.get(), name.c_str());
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0600);
  archive_entry_set_mtime(entry.get(), absl::ToUnixSeconds(time_), 0);
  // libarchive's codes grow more negative with severity, so this lets a warning pass and stops on
  // anything worse.
  if (archive_write_header(archive_, entry.get()) < ARCHIVE_WARN) return ArchiveError("write");
  if (Error err = write_data()) return err;
  if (archive_write_finish_entry(archive_) < ARCHIVE_WARN) return ArchiveError("write");
  return Error();
}

Error SupportArchive::WriteData(std::string_view data) {
  while (!data.empty()) {
    la_ssize_t n = archive_write_data(archive_, data.data(), data.size());
    // Zero counts as failure too, as a write that takes nothing would loop forever.
    if (n <= 0) return ArchiveError("write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error SupportArchive::Commit() {
  std::lock_guard<std::mutex> lock(mu_);
  // Closing writes the end of the tar and gzip streams, so it has to come before the sync. Here
  // even a warning fails the commit.
  if (archive_write_close(archive_) != ARCHIVE_OK) return ArchiveError("write");
  if (::fsync(fd_) != 0) return CreateError(path_, PathError("sync", temporary_, errno));
  const int closed = ::close(fd_);
  // Cleared before the result is checked, so that Discard never closes a number that may by then
  // belong to another file.
  fd_ = -1;
  if (closed != 0) return CreateError(path_, PathError("close", temporary_, errno));
  if (int errnum = RenameNoReplace(temporary_, path_)) {
    return CreateError(path_, PathError("rename to", path_, errnum));
  }
  // The temporary name is gone now. An error from the directory sync is still returned, but the
  // archive stays at its path.
  done_ = true;
  return SyncDirectory(directory_);
}

void SupportArchive::Discard() {
  std::lock_guard<std::mutex> lock(mu_);
  if (archive_ != nullptr) {
    // Freeing an archive that is still open ends it first; what that writes
    // goes to a file that is about to be removed, or that is complete.
    archive_write_free(archive_);
    archive_ = nullptr;
  }
  // Closed only after the writer is freed, because freeing may still write to it.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!done_) ::unlink(temporary_.c_str());
  done_ = true;
}

}  // namespace nimb::cli
