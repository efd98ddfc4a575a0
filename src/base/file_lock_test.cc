/*
 * Checks that a lock excludes other holders, that a waiter gives up or is cancelled, and that a
 * release lets a waiter in. All contenders live in one process, which works because flock treats
 * each open of the file separately.
 */
#include "src/base/file_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "absl/time/clock.h"
#include "src/testing/temp_dir.h"

namespace nimb {
namespace {

class FileLockTest : public ::testing::Test {
 protected:
  testing::TempDir dir_{"file-lock"};
  // Built from dir_, so it must stay declared after it.
  const std::string path_ = dir_.path() + "/config.lock";
};

TEST_F(FileLockTest, AHeldLockMakesOthersWaitAndGiveUpNamingTheFile) {
  Expected<FileLock> held = FileLock::Acquire(Context::Background(), path_, absl::ZeroDuration());
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(std::filesystem::status(path_).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  Expected<FileLock> second =
      FileLock::Acquire(Context::Background(), path_, absl::Milliseconds(60));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), path_ + " is locked by another process; gave up after 60ms");

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // The first lock is still held, so this attempt has to wait, and the wait returns the context's
  // error well before 10 s.
  Expected<FileLock> cancelled = FileLock::Acquire(ctx, path_, absl::Seconds(10));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled())) << cancelled.error().message();
}

TEST_F(FileLockTest, AWaiterGetsTheLockOnceItIsReleased) {
  std::optional<Expected<FileLock>> held =
      FileLock::Acquire(Context::Background(), path_, absl::ZeroDuration());
  ASSERT_TRUE(*held);
  std::thread releaser([&] {
    absl::SleepFor(absl::Milliseconds(100));
    // Destroys the lock, normally while the main thread is already polling for it.
    held.reset();
  });
  Expected<FileLock> waiter = FileLock::Acquire(Context::Background(), path_, absl::Seconds(30));
  releaser.join();
  EXPECT_TRUE(waiter) << waiter.error().message();
}

}  // namespace
}  // namespace nimb
