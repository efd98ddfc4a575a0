/*
 * Checks the process-wide settings by their effect: the limit the kernel reports and the text that
 * reaches standard error.
 */
#include "src/client/process_setup.h"

#include <grpc/support/log.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

namespace nimb::client {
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
  // Logged at two severities, since silencing must cover errors as well as information.
  gpr_log(GPR_ERROR, "%s", "handshake failed");
  gpr_log(GPR_INFO, "%s", "connecting");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace nimb::client
