/*
 * Checks the name encoding with a table, then runs SupportArchive against real files in the
 * fixture's temporary directory. Directory listings show what is on disk at each stage: the
 * temporary file alone, the finished archive alone, or nothing new. An Error converts to true when
 * something failed, so calls that should succeed sit in ASSERT_FALSE, while the Expected from
 * Create is true on success.
 */
#include "src/cli/support_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "absl/time/clock.h"
#include "src/cli/spool_file.h"
#include "src/testing/archives.h"
#include "src/testing/temp_dir.h"

namespace nimb::cli {
namespace {

// The "%2F" row shows that a name which already looks encoded is encoded again, which keeps it
// apart from a name holding a real slash. Bytes outside ASCII are escaped one by one, so a
// two-byte character becomes two escapes.
TEST(ArchiveComponent, KeepsPlainNamesAndEncodesTheRest) {
  const struct {
    std::string name;
    std::string component;
  } cases[] = {
      {"node-a", "node-a"},
      {"10.0.0.5:50000", "10.0.0.5:50000"},
      {"[::1]:50000", "%5B::1%5D:50000"},
      {"a/b", "a%2Fb"},
      {"../../etc", "..%2F..%2Fetc"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"", "%"},
      {"%2F", "%252F"},
      {"tab\there", "tab%09here"},
      {"unix:///run/nimbd.sock", "unix:%2F%2F%2Frun%2Fnimbd.sock"},
      {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},
  };
  // A set drops repeats, so two names with the same encoding would leave it smaller than the
  // table.
  std::set<std::string> components;
  for (const auto& c : cases) {
    EXPECT_EQ(ArchiveComponent(c.name), c.component) << c.name;
    components.insert(ArchiveComponent(c.name));
  }
  // Distinct names never share a folder.
  EXPECT_EQ(components.size(), std::size(cases));
}

class SupportArchiveTest : public ::testing::Test {
 protected:
  testing::TempDir dir_{"nimbctl-support-archive"};
  // Must stay below dir_, since members are initialized in order of declaration and this one uses
  // it.
  const std::string path_ = dir_.Path("out.tar.gz");
};

TEST_F(SupportArchiveTest, CommittedArchiveReadsBackWithItsEntriesOwnerOnly) {
  Expected<std::unique_ptr<SupportArchive>> archive = SupportArchive::Create(path_, absl::Now());
  ASSERT_TRUE(archive) << archive.error().message();
  // Only the temporary file exists until the archive is committed.
  std::set<std::string> during = testing::DirectoryEntries(dir_.path());
  // The temporary name has a random part, so the test checks the count and that the final name is
  // absent.
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during.count("out.tar.gz"), 0u);

  Expected<std::unique_ptr<SpoolFile>> spool = SpoolFile::Create(dir_.path());
  ASSERT_TRUE(spool) << spool.error().message();
  // Larger than a chunk and than the spool's buffer, in pieces of both
  // sizes, so that every path of the spool is taken.
  std::string log;
  // Pieces 0, 7 and 14 are the large ones. With kChunkSize above 98, the loop ends after piece 14,
  // at 3 * (kChunkSize + 5) bytes plus 88 bytes of short lines.
  for (int i = 0; log.size() < 3 * SpoolFile::kChunkSize; ++i) {
    std::string piece = i % 7 == 0 ? std::string(SpoolFile::kChunkSize + 5, 'x')
                                   : "line " + std::to_string(i) + "\n";
    log += piece;
    ASSERT_FALSE((*spool)->Append(piece));
  }
  EXPECT_EQ((*spool)->size(), log.size());
  // The spool has no name: only the temporary archive is in the directory.
  EXPECT_EQ(testing::DirectoryEntries(dir_.path()), during);

  ASSERT_FALSE((*archive)->Add("ctx/node-a/status.json", "{}\n"));
  ASSERT_FALSE((*archive)->AddSpooled("ctx/node-a/logs/nimbd.log", **spool));
  // An empty entry has a header of size 0 and never enters the loop in WriteData.
  ASSERT_FALSE((*archive)->Add("summary.json", ""));
  ASSERT_FALSE((*archive)->Commit());
  // Runs the destructor before the directory is read, which shows that Discard leaves a committed
  // archive in place.
  archive->reset();

  EXPECT_EQ(testing::DirectoryEntries(dir_.path()), std::set<std::string>{"out.tar.gz"});
  struct stat written;
  ASSERT_EQ(::stat(path_.c_str(), &written), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so those must be clear as
  // well.
  EXPECT_EQ(written.st_mode & 07777, 0600);
  std::map<std::string, testing::ArchivedFile> files = testing::ReadArchive(path_);
  const std::set<std::string> names = {"ctx/node-a/status.json", "ctx/node-a/logs/nimbd.log",
                                       "summary.json"};
  EXPECT_EQ(testing::Names(files), names);
  EXPECT_EQ(testing::TarListing(path_), names);
  EXPECT_EQ(files["ctx/node-a/status.json"].content, "{}\n");
  EXPECT_EQ(files["ctx/node-a/logs/nimbd.log"].content, log);
  EXPECT_EQ(files["summary.json"].content, "");
  // These are the modes recorded inside the archive, set for each entry apart from the mode of the
  // archive file checked above.
  for (const auto& [name, file] : files) {
    EXPECT_TRUE(file.regular) << name;
    EXPECT_EQ(file.perm, 0600) << name;
  }
}

TEST_F(SupportArchiveTest, UncommittedArchiveLeavesNothing) {
  {
    // The inner scope destroys the archive without a Commit, so that Discard has run by the time
    // the directory is listed.
    Expected<std::unique_ptr<SupportArchive>> archive = SupportArchive::Create(path_, absl::Now());
    ASSERT_TRUE(archive) << archive.error().message();
    ASSERT_FALSE((*archive)->Add("a/b/status.json", "{}\n"));
  }
  EXPECT_TRUE(testing::DirectoryEntries(dir_.path()).empty());
}

TEST_F(SupportArchiveTest, RefusesPathsBeforeWritingAnything) {
  testing::WriteFileText(dir_.Path("existing"), "keep me");
  ASSERT_EQ(::mkdir(dir_.Path("folder").c_str(), 0700), 0);
  // The rows stop Create at different steps. The first two are found by lstat, the missing folder
  // passes lstat with ENOENT and fails in mkostemps, and the last makes lstat itself fail because
  // "existing" is a file.
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir_.Path("existing"), "open " + dir_.Path("existing") + ": file exists"},
      {dir_.Path("folder"), "open " + dir_.Path("folder") + ": is a directory"},
      {dir_.Path("missing/out.tar.gz"),
       "create a file in " + dir_.Path("missing") + ": no such file or directory"},
      {dir_.Path("existing/out.tar.gz"), "not a directory"},
  };
  for (const auto& c : cases) {
    Expected<std::unique_ptr<SupportArchive>> archive = SupportArchive::Create(c.path, absl::Now());
    ASSERT_FALSE(archive) << c.path;
    EXPECT_NE(archive.error().message().find("create support archive \"" + c.path + "\": "),
              std::string::npos)
        << archive.error().message();
    EXPECT_NE(archive.error().message().find(c.message), std::string::npos)
        << archive.error().message();
  }
  // Each refusal comes before a temporary file exists, so the listing holds just the two names
  // made above.
  EXPECT_EQ(testing::DirectoryEntries(dir_.path()), (std::set<std::string>{"existing", "folder"}));
  EXPECT_EQ(testing::ReadFileText(dir_.Path("existing")), "keep me");
}

TEST_F(SupportArchiveTest, CommitNeverReplacesAFileThatAppearedMeanwhile) {
  Expected<std::unique_ptr<SupportArchive>> archive = SupportArchive::Create(path_, absl::Now());
  ASSERT_TRUE(archive) << archive.error().message();
  ASSERT_FALSE((*archive)->Add("summary.json", "{}\n"));
  // Written after Create has checked the path, so it is left to the rename in Commit to notice the
  // file.
  testing::WriteFileText(path_, "someone else's");
  Error err = (*archive)->Commit();
  EXPECT_NE(err.message().find("file exists"), std::string::npos) << err.message();
  // The failed Commit left done_ false, so destroying the archive removes the temporary file and
  // leaves the other file untouched.
  archive->reset();
  EXPECT_EQ(testing::ReadFileText(path_), "someone else's");
  EXPECT_EQ(testing::DirectoryEntries(dir_.path()), std::set<std::string>{"out.tar.gz"});
}

}  // namespace
}  // namespace nimb::cli
