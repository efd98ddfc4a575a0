/*
 * Runs Update and LoadFile on real files in a temporary directory and checks the content, the
 * modes and the full set of directory entries afterwards. Listing the entries shows which backup,
 * lock or temporary files a run leaves behind. The failure tests stop Update at successive stages
 * (loading, locking, the change, the check of the marshalled text, the backup) and require the
 * original bytes to be still in place.
 */
#include "src/clientconfig/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "src/base/file_lock.h"
#include "src/testing/child_process.h"
#include "src/testing/temp_dir.h"

namespace nimb::clientconfig {
namespace {

namespace fs = std::filesystem;

// Hand-written, with a comment that a rewrite drops.
constexpr char kOriginal[] = R"(# the operator's own notes
context: prod
contexts:
  prod: {endpoints: [10.0.0.1], ca: Q0E=, crt: Q1JU, key: S0VZ}
  staging: {endpoints: [stage]}
)";

// The change most tests apply. It returns an empty Error, which means success and converts to
// false, so the tests use ASSERT_FALSE on Update to demand success.
Error SetStaging(Config& config) {
  config.context = "staging";
  return Error();
}

class UpdateTest : public ::testing::Test {
 protected:
  // Drops the file type bits that stat returns along with the permissions, so a regular file's
  // 0100600 compares as 0600.
  static unsigned Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // Members are initialised in the order declared: dir_ reads temp_, and path_ reads dir_, so this
  // order must stay.
  testing::TempDir temp_{"clientconfig-file"};
  const std::string dir_ = temp_.path();
  const std::string path_ = dir_ + "/config";
};

TEST_F(UpdateTest, RewritesTheFileAndKeepsThePreviousOneAsBackup) {
  testing::WriteFileText(path_, kOriginal);
  ASSERT_FALSE(Update(nimb::Context::Background(), path_, {}, SetStaging));
  Expected<Config> updated = LoadFile(path_);
  ASSERT_TRUE(updated) << updated.error().message();
  Config want = *Load(kOriginal);
  want.context = "staging";
  EXPECT_EQ(*updated, want);
  EXPECT_EQ(updated->contexts.at("prod").key, "S0VZ");
  // The backup is the previous file byte for byte, with the comment that the rewritten file no
  // longer has.
  EXPECT_EQ(testing::ReadFileText(path_ + ".bak"), kOriginal);
  EXPECT_EQ(Mode(path_), 0600);
  EXPECT_EQ(Mode(path_ + ".bak"), 0600);
  // The lock file stays after Update returns, and no temporary file does.
  EXPECT_EQ(testing::DirectoryEntries(dir_),
            (std::set<std::string>{"config", "config.bak", "config.lock"}));
}

// Without create_missing, Update loads the file before it makes directories or takes the lock, so
// the failed first call leaves not even "home" behind. With it, the change starts from an empty
// configuration, and there is no backup because there was no previous content.
TEST_F(UpdateTest, CreatesAMissingFileAndItsDirectoryOnlyWhenAsked) {
  const std::string path = dir_ + "/home/.nimb/config";
  Error missing = Update(nimb::Context::Background(), path, {}, SetStaging);
  EXPECT_EQ(missing.message(), "read client configuration \"" + path + "\": open " + path +
                                   ": no such file or directory");
  EXPECT_FALSE(fs::exists(dir_ + "/home"));

  UpdateOptions create;
  create.create_missing = true;
  ASSERT_FALSE(Update(nimb::Context::Background(), path, create, [](Config& config) {
    EXPECT_TRUE(config.contexts.empty());
    config.contexts["a"].endpoints = {"x"};
    return Error();
  }));
  EXPECT_EQ(testing::ReadFileText(path),
            "context: \"\"\ncontexts:\n    a:\n        endpoints:\n            - x\n"
            "        ca: \"\"\n        crt: \"\"\n        key: \"\"\n");
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_EQ(Mode(dir_ + "/home/.nimb"), 0700);
  EXPECT_FALSE(fs::exists(path + ".bak"));
}

TEST_F(UpdateTest, FailuresLeaveTheFileByteForByte) {
  struct Case {
    std::string name;
    std::string content;
    std::function<Error(Config&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"does not load", "contexts: {}\n", SetStaging,
       "load client configuration \"" + path_ + "\": client configuration has no contexts"},
      {"unknown key", std::string(kOriginal) + "extra: 1\n", SetStaging,
       "load client configuration \"" + path_ +
           "\": decode client configuration: yaml: line 6, column 1: field extra not found in "
           "type Config"},
      {"change fails", kOriginal, [](Config&) { return Error::New("refused"); }, "refused"},
      {"does not load back", kOriginal,
       [](Config& config) {
         config.contexts.clear();
         return Error();
       },
       "check marshalled client configuration: client configuration has no contexts"},
  };
  for (const Case& c : cases) {
    testing::WriteFileText(path_, c.content);
    Error err = Update(nimb::Context::Background(), path_, {}, c.change);
    EXPECT_EQ(err.message(), c.error) << c.name;
    EXPECT_EQ(testing::ReadFileText(path_), c.content) << c.name;
    EXPECT_FALSE(fs::exists(path_ + ".bak")) << c.name;
    std::set<std::string> entries = testing::DirectoryEntries(dir_);
    // The first two cases fail before the lock is taken and the last two after it, so the lock
    // file may or may not be there.
    entries.erase("config.lock");
    EXPECT_EQ(entries, std::set<std::string>{"config"}) << c.name;
  }
}

// A directory with mode 0555 allows no new entries. Without a lock file, Update fails on creating
// it; with one that anybody may open, it gets as far as the backup's temporary file. The backup
// comes before the replacement, so the configuration is untouched in both cases.
TEST_F(UpdateTest, AnUnwritableDirectoryLeavesTheFileIntact) {
  struct Case {
    std::string name;
    bool lock_exists;
    std::string error_start;
  };
  const Case cases[] = {
      {"lock file cannot be created", false,
       "lock client configuration \"" + path_ + "\": open " + path_ + ".lock: permission denied"},
      {"temporary file cannot be created", true,
       "back up client configuration \"" + path_ + "\": create temporary file " + dir_ +
           "/.config.bak.tmp-"},
  };
  for (const Case& c : cases) {
    // Mode 0644 lets the child read the file after it has dropped root; otherwise the run would
    // end at loading.
    testing::WriteFileText(path_, kOriginal);
    ::chmod(path_.c_str(), 0644);
    if (c.lock_exists) {
      testing::WriteFileText(path_ + ".lock", "");
      ::chmod((path_ + ".lock").c_str(), 0666);
    }
    const std::set<std::string> before = testing::DirectoryEntries(dir_);
    ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
    // Root is not bound by the directory's mode, so Update runs in a child that gives root up. The
    // parent keeps its rights and can restore the directory's mode for the next case and the
    // cleanup.
    std::string error = testing::RunInChild([&] {
      if (!testing::DropRoot()) return std::string("cannot drop root");
      return Update(nimb::Context::Background(), path_, {}, SetStaging).message();
    });
    ::chmod(dir_.c_str(), 0755);
    EXPECT_TRUE(error.starts_with(c.error_start)) << c.name << ": " << error;
    EXPECT_EQ(testing::ReadFileText(path_), kOriginal) << c.name;
    EXPECT_EQ(testing::DirectoryEntries(dir_), before) << c.name;
  }
}

// Update can read the file without the lock, so it is the wait for the lock that fails. The lock
// is held through a separate acquisition until the test ends, longer than the 50ms allowed.
TEST_F(UpdateTest, GivesUpWhenAnotherProcessHoldsTheLock) {
  testing::WriteFileText(path_, kOriginal);
  Expected<FileLock> held =
      FileLock::Acquire(nimb::Context::Background(), path_ + ".lock", absl::ZeroDuration());
  ASSERT_TRUE(held);
  UpdateOptions options;
  options.lock_wait = absl::Milliseconds(50);
  Error err = Update(nimb::Context::Background(), path_, options, SetStaging);
  EXPECT_EQ(err.message(), "lock client configuration \"" + path_ + "\": " + path_ +
                               ".lock is locked by another process; gave up after 50ms");
  EXPECT_EQ(testing::ReadFileText(path_), kOriginal);
}

// The lock and the backup are placed beside the file the link points to, so the link's own
// directory gains no entries. The link keeps its relative target.
TEST_F(UpdateTest, ASymbolicLinkIsKeptAndTheFileItPointsToReplaced) {
  fs::create_directory(dir_ + "/dotfiles");
  testing::WriteFileText(dir_ + "/dotfiles/nimb", kOriginal);
  fs::create_symlink("dotfiles/nimb", path_);
  ASSERT_FALSE(Update(nimb::Context::Background(), path_, {}, SetStaging));
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(fs::read_symlink(path_), "dotfiles/nimb");
  EXPECT_EQ(LoadFile(path_)->context, "staging");
  EXPECT_EQ(testing::ReadFileText(dir_ + "/dotfiles/nimb.bak"), kOriginal);
  EXPECT_EQ(testing::DirectoryEntries(dir_), (std::set<std::string>{"config", "dotfiles"}));
}

}  // namespace
}  // namespace nimb::clientconfig
