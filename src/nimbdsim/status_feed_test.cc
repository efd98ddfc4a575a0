// StatusFeed over a real MachineState: what a watcher is shown as it
// starts, at each change of the machine and at the daemon's stop, and that
// nothing is shown while nothing changes.
#include "src/nimbdsim/status_feed.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "src/testing/machine_config.h"

namespace nimb::nimbdsim {
namespace {

namespace mv = machine::v1alpha1;

constexpr absl::Duration kTransition = absl::Milliseconds(300);
constexpr absl::Duration kPatience = absl::Seconds(10);

// Records what it is shown: "HOSTNAME STAGE" per update, and the stop.
class RecordingWatcher : public StatusFeed::Watcher {
 public:
  void Show(const mv::WatchStatusResponse& update) override {
    std::lock_guard lock(mu_);
    shown_.push_back(update.status().hostname() + " " +
                     mv::MachineStage_Name(update.status().stage()));
    changed_.notify_all();
  }
  void Stopping() override {
    std::lock_guard lock(mu_);
    stopping_ = true;
    changed_.notify_all();
  }

  // What it was shown, once it has been shown `count` updates or the
  // patience ran out.
  std::vector<std::string> ShownWhen(size_t count) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, absl::ToChronoNanoseconds(kPatience),
                      [&] { return shown_.size() >= count; });
    return shown_;
  }
  bool StoppingWithin(absl::Duration patience) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, absl::ToChronoNanoseconds(patience), [&] { return stopping_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> shown_;  // guarded by mu_
  bool stopping_ = false;           // guarded by mu_
};

class StatusFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Expected<StateDirectory> state = StateDirectory::CreateTemporary();
    ASSERT_TRUE(state);
    state_.emplace(std::move(*state));
    machine_.emplace(testing::GeneratedConfig(), false, kTransition, *state_, k3s_log_, log_);
    feed_.emplace(*machine_, [this] { return machine_->Status(absl::Now()); });
  }
  void TearDown() override {
    if (machine_) machine_->EndWatches();
    feed_.reset();
    if (state_) state_->RemoveTemporary();
    ::close(devnull_);
  }

  LogBuffer nimbd_log_{100};
  LogBuffer k3s_log_{100};
  int devnull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Logger log_{devnull_, nimbd_log_};
  std::optional<StateDirectory> state_;
  std::optional<MachineState> machine_;
  // Outlive the feed, whose thread may show them a change until it ends.
  RecordingWatcher first_, second_;
  std::optional<StatusFeed> feed_;
};

TEST_F(StatusFeedTest, AWatcherIsShownTheStatusThenEachChangeOnce) {
  RecordingWatcher& first = first_;
  RecordingWatcher& second = second_;
  ASSERT_TRUE(feed_->Add(&first));
  EXPECT_EQ(first.ShownWhen(1), std::vector<std::string>{"node-a MACHINE_STAGE_RUNNING"});

  // Past a look at the host: the moment of observation changed, nothing
  // else did.
  absl::SleepFor(absl::Milliseconds(1500));
  EXPECT_EQ(first.ShownWhen(1).size(), 1u);

  std::string yaml = testing::GeneratedConfigYaml();
  yaml.replace(yaml.find("hostname: node-a"), 16, "hostname: node-b");
  mv::ApplyConfigurationResponse applied;
  ASSERT_TRUE(machine_->Apply(yaml, mv::APPLY_MODE_AUTO, absl::Now(), applied).ok());
  EXPECT_EQ(first.ShownWhen(2), (std::vector<std::string>{"node-a MACHINE_STAGE_RUNNING",
                                                          "node-b MACHINE_STAGE_RUNNING"}));

  // A watcher added later starts from the status as it is then; the end
  // of a reboot is a change too, though nothing signals it.
  ASSERT_TRUE(feed_->Add(&second));
  ASSERT_TRUE(machine_->Reboot(absl::Now()).ok());
  const std::vector<std::string> reboot = {"node-b MACHINE_STAGE_REBOOTING",
                                           "node-b MACHINE_STAGE_RUNNING"};
  std::vector<std::string> want = {"node-b MACHINE_STAGE_RUNNING"};
  want.insert(want.end(), reboot.begin(), reboot.end());
  EXPECT_EQ(second.ShownWhen(3), want);
  const std::vector<std::string> first_shown = first.ShownWhen(4);
  ASSERT_EQ(first_shown.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(first_shown.begin() + 2, first_shown.end()), reboot);

  // A watcher removed is shown nothing more.
  feed_->Remove(&second);
  ASSERT_TRUE(machine_->Reboot(absl::Now()).ok());
  EXPECT_EQ(first.ShownWhen(6).size(), 6u);
  EXPECT_EQ(second.ShownWhen(3).size(), 3u);
}

TEST_F(StatusFeedTest, TheDaemonsStopEndsEveryWatch) {
  RecordingWatcher& watcher = first_;
  RecordingWatcher& late = second_;
  ASSERT_TRUE(feed_->Add(&watcher));
  machine_->EndWatches();
  EXPECT_TRUE(watcher.StoppingWithin(kPatience));
  EXPECT_FALSE(feed_->Add(&late));
  EXPECT_TRUE(late.ShownWhen(0).empty());
}

}  // namespace
}  // namespace nimb::nimbdsim
