#include "src/process/process_setup.h"

#include <grpc/support/log.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>

#include "absl/synchronization/mutex.h"

namespace nimb::process {
namespace {

TEST(ProcessSetupTest, OpenFileLimitRaisedToHardLimit) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GT(limit.rlim_max, 64u);
  // From below the hard limit, so that a raise that does nothing fails.
  const rlimit lowered = {.rlim_cur = 64, .rlim_max = limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ASSERT_FALSE(RaiseOpenFileLimit());
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
}

TEST(ProcessSetupTest, GrpcLogsNothing) {
  SilenceGrpcLogging();
  ::testing::internal::CaptureStderr();
  gpr_log(GPR_ERROR, "%s", "handshake failed");
  gpr_log(GPR_INFO, "%s", "connecting");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Takes two locks in both orders one after the other: no deadlock, but a
// cycle in the lock graph, which the checker, where on, reports by aborting.
void TakeTwoLocksInBothOrders() {
  absl::Mutex a;
  absl::Mutex b;
  {
    absl::MutexLock first(&a);
    absl::MutexLock second(&b);
  }
  {
    absl::MutexLock first(&b);
    absl::MutexLock second(&a);
  }
}

// The system's library leaves the checker on; both children start from
// there, and only the one that turns it off lives.
TEST(ProcessSetupDeathTest, LockOrderInversionAbortsOnlyWhileChecked) {
  EXPECT_DEATH(
      {
        absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kAbort);
        TakeTwoLocksInBothOrders();
      },
      "potential deadlock");
  EXPECT_EXIT(
      {
        absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kAbort);
        DisableMutexDeadlockDetection();
        TakeTwoLocksInBothOrders();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nimb::process
