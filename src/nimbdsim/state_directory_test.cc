/*
 * Exercises StateDirectory against the real file system, inside a temporary directory that SetUp
 * makes afresh for each test and TearDown deletes. Outcomes are checked from outside, through
 * stat, std::filesystem and ReadWholeFile, not through StateDirectory's own Read. An Expected is
 * true on success but an Error is true on failure, so ASSERT_FALSE around a write means that it
 * worked.
 */
#include "src/nimbdsim/state_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "src/nimbdsim/host_metrics.h"

namespace nimb::nimbdsim {
namespace {

namespace fs = std::filesystem;

class StateDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Expected<StateDirectory> temporary = StateDirectory::CreateTemporary();
    ASSERT_TRUE(temporary) << temporary.error().message();
    root_ = temporary->path();
  }
  void TearDown() override { fs::remove_all(root_); }

  // The mask keeps setuid, setgid and sticky beside the permission bits and drops the file type,
  // so comparing with 0700u also fails on a stray special bit.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string root_;
};

TEST_F(StateDirectoryTest, OpenCreatesAPrivateDirectory) {
  Expected<StateDirectory> state = StateDirectory::Open(root_ + "/a/b");
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(Mode(root_ + "/a/b"), 0700u);
}

TEST_F(StateDirectoryTest, WriteAtomicallyReplacesTheFileOwnerReadableOnly) {
  Expected<StateDirectory> state = StateDirectory::Open(root_);
  ASSERT_TRUE(state);
  ASSERT_FALSE(state->WriteAtomically("machine.yaml", "first"));
  ASSERT_FALSE(state->WriteAtomically("machine.yaml", "second\n"));
  EXPECT_EQ(*ReadWholeFile(root_ + "/machine.yaml"), "second\n");
  EXPECT_EQ(Mode(root_ + "/machine.yaml"), 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(StateDirectoryTest, AFailedWriteLeavesNothing) {
  Expected<StateDirectory> state = StateDirectory::Open(root_ + "/gone");
  ASSERT_TRUE(state);
  // The object holds just the path, so it learns that the directory is gone when the write tries
  // to use it.
  fs::remove(root_ + "/gone");
  Error err = state->WriteAtomically("machine.yaml", "data");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("no such file or directory"), std::string::npos) << err.message();
}

TEST_F(StateDirectoryTest, RenameAndRemove) {
  Expected<StateDirectory> state = StateDirectory::Open(root_);
  ASSERT_FALSE(state->WriteAtomically("staged", "next"));
  ASSERT_FALSE(state->Rename("staged", "current"));
  EXPECT_EQ(*ReadWholeFile(root_ + "/current"), "next");
  EXPECT_FALSE(fs::exists(root_ + "/staged"));
  EXPECT_FALSE(state->Remove("current"));
  EXPECT_FALSE(state->Remove("current"));  // already gone
  // A missing source is an error here, whereas removing a missing file is not.
  EXPECT_TRUE(state->Rename("missing", "current"));
}

// Both objects may name a directory that CreateTemporary made; what counts is how the object was
// obtained, since Open over root_ yields one that is not temporary.
TEST_F(StateDirectoryTest, OnlyATemporaryDirectoryIsRemoved) {
  Expected<StateDirectory> kept = StateDirectory::Open(root_);
  kept->RemoveTemporary();
  EXPECT_TRUE(fs::exists(root_));

  Expected<StateDirectory> temporary = StateDirectory::CreateTemporary();
  ASSERT_TRUE(temporary);
  EXPECT_EQ(Mode(temporary->path()), 0700u);
  ASSERT_FALSE(temporary->WriteAtomically("machine.yaml", "x"));
  temporary->RemoveTemporary();
  EXPECT_FALSE(fs::exists(temporary->path()));
}

}  // namespace
}  // namespace nimb::nimbdsim
