// Reading a gzip-compressed tar archive back in tests: every entry's name,
// permission bits and content, as libarchive reads them, and the names that
// `tar -tzf` lists, so that a test can show that other readers agree.
//
// Thread-safety: pure functions over the file system.
#ifndef NIMB_TESTING_ARCHIVES_H_
#define NIMB_TESTING_ARCHIVES_H_

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "src/testing/subprocess.h"

namespace nimb::testing {

struct ArchivedFile {
  std::string content;
  int perm = 0;
  bool regular = false;
};

// The entries of the archive at `path` by name; fails the running test
// when it does not read to its end.
inline std::map<std::string, ArchivedFile> ReadArchive(const std::string& path) {
  std::map<std::string, ArchivedFile> files;
  archive* reader = archive_read_new();
  archive_read_support_filter_gzip(reader);
  archive_read_support_format_tar(reader);
  EXPECT_EQ(archive_read_open_filename(reader, path.c_str(), 64 * 1024), ARCHIVE_OK)
      << archive_error_string(reader);
  archive_entry* entry = nullptr;
  int status;
  while ((status = archive_read_next_header(reader, &entry)) == ARCHIVE_OK) {
    ArchivedFile& file = files[archive_entry_pathname(entry)];
    file.perm = archive_entry_perm(entry);
    file.regular = archive_entry_filetype(entry) == AE_IFREG;
    char buffer[64 * 1024];
    la_ssize_t n;
    while ((n = archive_read_data(reader, buffer, sizeof buffer)) > 0)
      file.content.append(buffer, n);
    EXPECT_EQ(n, 0) << archive_error_string(reader);
  }
  EXPECT_EQ(status, ARCHIVE_EOF) << archive_error_string(reader);
  archive_read_free(reader);
  return files;
}

// The names `tar -tzf` lists.
inline std::set<std::string> TarListing(const std::string& path) {
  SubprocessResult listed = RunSubprocess({"/usr/bin/tar", "-tzf", path});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  const std::vector<std::string> lines = absl::StrSplit(listed.out, '\n', absl::SkipEmpty());
  return std::set<std::string>(lines.begin(), lines.end());
}

template <class Map>
std::set<std::string> Names(const Map& files) {
  std::set<std::string> names;
  for (const auto& [name, file] : files) names.insert(name);
  return names;
}

}  // namespace nimb::testing

#endif  // NIMB_TESTING_ARCHIVES_H_
