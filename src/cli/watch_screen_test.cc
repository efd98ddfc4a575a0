// `status --watch` on a terminal smaller than its table, as the real binary
// draws it through a pseudo-terminal: the table never grows past the last
// row (so no copy of it scrolls away), the rows that do not fit are
// counted on the last line, and a resize redraws the table at the new size.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "machine/v1alpha1/machine.pb.h"
#include "src/testing/fake_machine.h"
#include "src/testing/temp_dir.h"
#include "src/testing/terminal.h"

namespace nimb::cli {
namespace {

namespace mv = machine::v1alpha1;

constexpr int kMachines = 30;

// The frames drawn since `offset`: each ends by clearing what lies below.
std::vector<std::string> FramesAfter(const std::string& out, size_t offset) {
  std::vector<std::string> frames = absl::StrSplit(out.substr(offset), "\x1b[J");
  frames.pop_back();  // what follows the last frame
  return frames;
}

size_t LineBreaks(const std::string& frame) { return std::count(frame.begin(), frame.end(), '\n'); }

class WatchScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> targets;
    for (int i = 1; i <= kMachines; ++i) {
      targets.push_back(absl::StrFormat("unix://%s/m%02d.sock", temp_.path(), i));
    }
    fleet_ = std::make_unique<testing::FakeMachine>(targets, grpc::InsecureServerCredentials());
    fleet_->On("WatchStatus", [this](testing::Call& call) {
      mv::WatchStatusResponse update;
      update.mutable_status()->set_node_id("node");
      update.mutable_status()->set_stage(mv::MACHINE_STAGE_RUNNING);
      update.mutable_status()->set_ready(true);
      if (call.Write(update)) ++answered_;
      call.WaitUntilCancelled();
      return grpc::Status::OK;
    });
    std::ofstream file(temp_.Path("nimbconfig"));
    file << "context: test\ncontexts:\n  test:\n    endpoints:\n";
    for (const std::string& target : targets) file << "      - " << target << "\n";
  }

  std::vector<std::string> WatchArgs() {
    return {NIMBCTL_PATH, "--config", temp_.Path("nimbconfig"), "status", "--watch"};
  }

  // Waits until every machine has sent its status and the watch has drawn
  // it, so that later frames come from resizes only.
  void AwaitEveryStatus(testing::TerminalProcess& watch) {
    const absl::Time until = absl::Now() + absl::Seconds(20);
    while (answered_ < kMachines && absl::Now() < until) absl::SleepFor(absl::Milliseconds(10));
    ASSERT_EQ(answered_, kMachines);
    watch.ReadUntilQuiet(absl::Seconds(1));
  }

  testing::TempDir temp_{"nimbctl-watch-screen"};
  std::atomic<int> answered_{0};
  std::unique_ptr<testing::FakeMachine> fleet_;
};

TEST_F(WatchScreenTest, TallTableFitsTheScreenAndFollowsItsSize) {
  const std::string last_row = absl::StrFormat("unix://%s/m%02d.sock", temp_.path(), kMachines);
  testing::TerminalProcess watch(WatchArgs(), 15, 200);
  ASSERT_TRUE(watch.WaitForOutput("… 17 more machines")) << watch.output();
  // Every frame is 15 lines: 14 line breaks, the cursor left on the last
  // line, and each frame goes back over the 14 breaks of the one before.
  ASSERT_NO_FATAL_FAILURE(AwaitEveryStatus(watch));
  const std::vector<std::string> small = FramesAfter(watch.output(), 0);
  ASSERT_FALSE(small.empty());
  for (size_t i = 0; i < small.size(); ++i) {
    EXPECT_EQ(LineBreaks(small[i]), 14u) << small[i];
    if (i > 0) {
      EXPECT_TRUE(small[i].starts_with("\r\x1b[14A")) << small[i];
    }
    EXPECT_TRUE(small[i].ends_with("… 17 more machines\x1b[K")) << small[i];
  }
  EXPECT_EQ(watch.output().find(last_row), std::string::npos);

  size_t before = watch.output().size();
  watch.Resize(20, 200);
  ASSERT_TRUE(watch.WaitForOutputAfter(before, "… 12 more machines\x1b[K\x1b[J")) << watch.output();
  const std::vector<std::string> taller = FramesAfter(watch.output(), before);
  ASSERT_EQ(taller.size(), 1u);
  EXPECT_TRUE(taller[0].starts_with("\r\x1b[14A")) << taller[0];
  EXPECT_EQ(LineBreaks(taller[0]), 19u);

  // Room for the whole table: every row, each line ended as before.
  before = watch.output().size();
  watch.Resize(40, 200);
  ASSERT_TRUE(watch.WaitForOutputAfter(before, last_row)) << watch.output();
  ASSERT_TRUE(watch.WaitForOutputAfter(before, "\x1b[J")) << watch.output();
  const std::vector<std::string> whole = FramesAfter(watch.output(), before);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_TRUE(whole[0].starts_with("\r\x1b[19A")) << whole[0];
  EXPECT_EQ(LineBreaks(whole[0]), kMachines + 1u);

  watch.Signal(SIGINT);
  EXPECT_EQ(watch.Wait(), 0) << watch.output();
  EXPECT_TRUE(watch.output().ends_with("\x1b[J\x1b[?7h\x1b[?25h")) << watch.output();
}

TEST_F(WatchScreenTest, CursorLeavesTheFullScreenOnANewLine) {
  testing::TerminalProcess watch(WatchArgs(), 15, 200);
  ASSERT_TRUE(watch.WaitForOutput("… 17 more machines")) << watch.output();
  watch.Signal(SIGINT);
  EXPECT_EQ(watch.Wait(), 0) << watch.output();
  EXPECT_TRUE(watch.output().ends_with("… 17 more machines\x1b[K\x1b[J\r\n\x1b[?7h\x1b[?25h"))
      << watch.output();
}

}  // namespace
}  // namespace nimb::cli
