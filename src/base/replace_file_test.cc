/*
 * Exercises ReplaceFile and ResolveSymlinks on real files in a temporary directory owned by the
 * fixture. Besides the content, the replacement tests compare the whole directory listing, which
 * is where a leftover temporary file would show. Faults are set up in a child process, so that its
 * file size limit and dropped privileges do not carry over into later cases.
 */
#include "src/base/replace_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "src/testing/child_process.h"
#include "src/testing/temp_dir.h"

namespace nimb {
namespace {

namespace fs = std::filesystem;

// The order of the members matters: they are initialised as declared, dir_ from temp_ and path_
// from dir_.
class ReplaceFileTest : public ::testing::Test {
 protected:
  std::set<std::string> Entries() const { return testing::DirectoryEntries(dir_); }

  testing::TempDir temp_{"replace-file"};
  const std::string dir_ = temp_.path();
  const std::string path_ = dir_ + "/config";
};

TEST_F(ReplaceFileTest, ReplacesWithAPrivateFileAndLeavesNothingElse) {
  testing::WriteFileText(path_, "old");
  ::chmod(path_.c_str(), 0644);
  // An Error tests true when it holds a failure, so ASSERT_FALSE demands success here.
  ASSERT_FALSE(ReplaceFile(path_, "new content"));
  EXPECT_EQ(testing::ReadFileText(path_), "new content");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The old file had mode 0644, so 0600 shows that the mode is not taken over from it. The mask
  // drops the file type bits.
  EXPECT_EQ(st.st_mode & 07777, 0600);
  EXPECT_EQ(Entries(), std::set<std::string>{"config"});

  // With no old file in place, the rename simply creates the name.
  fs::remove(path_);
  ASSERT_FALSE(ReplaceFile(path_, "created"));
  EXPECT_EQ(testing::ReadFileText(path_), "created");
}

TEST_F(ReplaceFileTest, FailureLeavesTheOldFileAndNoTemporaryFile) {
  struct Case {
    std::string name;
    // A false result means the fault is not in place. The directory case also drops root, because
    // root may create files whatever the directory's mode says.
    std::function<bool()> fault;  // run in the child before ReplaceFile
    std::string error_start;
  };
  const std::string original(4096, 'o');
  // At 12288 bytes this is over the 4096-byte limit of the first case, so creating the file works
  // and writing it fails.
  const std::string bigger(3 * 4096, 'n');
  const Case cases[] = {
      {"size limit",
       [] {
         ::signal(SIGXFSZ, SIG_IGN);
         // SIGXFSZ is ignored first, because its default action would end the child before write
         // could return an error.
         struct rlimit limit = {4096, 4096};
         return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
       },
       "write " + dir_ + "/.config.tmp-"},
      {"unwritable directory",
       [this] { return ::chmod(dir_.c_str(), 0555) == 0 && testing::DropRoot(); },
       "create temporary file " + dir_ + "/.config.tmp-"},
  };
  for (const Case& c : cases) {
    testing::WriteFileText(path_, original);
    std::string error = testing::RunInChild([&] {
      // This text matches no expected start, so a fault that could not be set up fails the case
      // instead of passing unnoticed.
      if (!c.fault()) return std::string("fault not set up");
      return ReplaceFile(path_, bigger).message();
    });
    ::chmod(dir_.c_str(), 0755);
    EXPECT_TRUE(error.starts_with(c.error_start)) << c.name << ": " << error;
    EXPECT_EQ(testing::ReadFileText(path_), original) << c.name;
    EXPECT_EQ(Entries(), std::set<std::string>{"config"}) << c.name;
  }
}

TEST_F(ReplaceFileTest, ResolveSymlinksFollowsEachLinkFromItsOwnDirectory) {
  fs::create_directories(dir_ + "/real/sub");
  testing::WriteFileText(dir_ + "/real/config", "x");
  // links/config -> ../real/sub/hop -> ../config, both relative.
  fs::create_directory(dir_ + "/links");
  fs::create_symlink("../real/sub/hop", dir_ + "/links/config");
  fs::create_symlink("../config", dir_ + "/real/sub/hop");
  fs::create_symlink(dir_ + "/real/missing", dir_ + "/dangling");
  fs::create_symlink("loop-b", dir_ + "/loop-a");
  fs::create_symlink("loop-a", dir_ + "/loop-b");

  struct Case {
    std::string path;
    std::string want;  // lexically normal; empty for an error
  };
  const Case cases[] = {
      {dir_ + "/real/config", dir_ + "/real/config"},
      {dir_ + "/links/config", dir_ + "/real/config"},
      {dir_ + "/dangling", dir_ + "/real/missing"},
      {dir_ + "/absent", dir_ + "/absent"},
      {dir_ + "/loop-a", ""},
  };
  for (const Case& c : cases) {
    Expected<std::string> got = ResolveSymlinks(c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.path;
      // The message names the path the walk began with, not the link it stopped at.
      EXPECT_EQ(got.error().message(), "resolve " + c.path + ": too many levels of symbolic links");
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // Results can keep their ".." elements, as in links/../real/sub/../config, so they are
    // normalised before the comparison.
    EXPECT_EQ(fs::path(*got).lexically_normal().string(), c.want) << c.path;
  }
}

}  // namespace
}  // namespace nimb
