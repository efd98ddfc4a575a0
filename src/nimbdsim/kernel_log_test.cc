/*
 * Checks how kernel records become log lines on fixed strings, then opens the real device where
 * the host allows it. The parser tests and the missing-path test run on any host. The fixture
 * probes the device first and skips its tests when it cannot be opened.
 */
#include "src/nimbdsim/kernel_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "absl/time/clock.h"

namespace nimb::nimbdsim {
namespace {

const absl::Time kBoot = absl::FromUnixSeconds(1700000000);

TEST(ParseKernelRecord, ShowsTheTimeSinceBootAndTheTextOnly) {
  // 2617881468 microseconds are 2617 seconds and 881468 microseconds, hence "[ 2617.881468]". The
  // continuation line with SUBSYSTEM must not reach the text.
  std::optional<LogRecord> record =
      ParseKernelRecord("6,1234,2617881468,-;32-bit emulation disabled\n SUBSYSTEM=cpu\n", kBoot);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->text, "[ 2617.881468] 32-bit emulation disabled");
  EXPECT_EQ(record->time, kBoot + absl::Microseconds(2617881468));
}

TEST(ParseKernelRecord, RefusesMalformedRecords) {
  // The three inputs fail in turn for want of a header, of a numeric time and of the time field
  // itself.
  EXPECT_FALSE(ParseKernelRecord("no header here\n", kBoot));
  EXPECT_FALSE(ParseKernelRecord("6,1,notanumber,-;text\n", kBoot));
  EXPECT_FALSE(ParseKernelRecord("6,1;text\n", kBoot));
}

TEST(KernelLog, AMissingDeviceIsAnError) {
  Expected<OpenedLog> opened = KernelLog("/nonexistent/kmsg").Open(10, nullptr);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "open /nonexistent/kmsg: no such file or directory");
}

// The rest needs the host's kernel log.
class HostKernelLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The descriptor is only a probe; each test opens its own through KernelLog.
    int fd = ::open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    if (fd < 0) GTEST_SKIP() << "/dev/kmsg is not readable here";
    ::close(fd);
  }
};

TEST_F(HostKernelLogTest, TailHoldsAtMostTheRequestedLines) {
  Expected<OpenedLog> opened = KernelLog().Open(3, nullptr);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_LE(opened->tail.size(), 3u);
  EXPECT_FALSE(opened->following);
  for (const LogRecord& record : opened->tail) EXPECT_EQ(record.text.front(), '[');
}

TEST_F(HostKernelLogTest, EndingAFollowerIsPrompt) {
  Expected<OpenedLog> opened = KernelLog().Open(0, [](const LogRecord&) {});
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(opened->tail.empty());
  const absl::Time start = absl::Now();
  // Destroying the subscription must also end its reader thread, so the time spent in reset() is
  // what gets measured.
  opened->following.reset();
  EXPECT_LT(absl::Now() - start, absl::Milliseconds(400));
}

}  // namespace
}  // namespace nimb::nimbdsim
