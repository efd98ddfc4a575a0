#include "src/process/process_setup.h"

#include <grpc/support/log.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "absl/synchronization/mutex.h"

namespace nimb::process {
namespace {

TEST(ProcessSetupTest, OpenFileLimitRaisedToHardLimit) {
  ASSERT_FALSE(RaiseOpenFileLimit());
  rlimit limit{};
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

TEST(ProcessSetupTest, LockOrderInversionIsNotChecked) {
  DisableMutexDeadlockDetection();
  // Taken in both orders one after the other: no deadlock, but a cycle in
  // the lock graph, which the checker, where on, reports by aborting.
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
  SUCCEED();
}

}  // namespace
}  // namespace nimb::process
