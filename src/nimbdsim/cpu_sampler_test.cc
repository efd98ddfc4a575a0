#include "src/nimbdsim/cpu_sampler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "absl/time/clock.h"

namespace nimb::nimbdsim {
namespace {

// Counters that advance by 100 ticks per reading, `busy` of them busy.
class FakeCounters {
 public:
  void set_busy(uint64_t busy) { busy_ = busy; }
  Expected<CpuTimes> Read() {
    std::lock_guard lock(mu_);
    times_.busy += busy_;
    times_.total += 100;
    return times_;
  }

 private:
  std::atomic<uint64_t> busy_{25};
  std::mutex mu_;
  CpuTimes times_;
};

TEST(CpuSampler, ReportsTheBusyShareOfTheLastWindowOnly) {
  FakeCounters counters;
  CpuSampler sampler([&] { return counters.Read(); }, absl::Milliseconds(10));
  // Before the first window ends, the share is measured up to now.
  EXPECT_DOUBLE_EQ(sampler.UsageRatio(), 0.25);
  counters.set_busy(75);
  // Measured since the start, the share would stay below 0.75 for ever.
  const absl::Time until = absl::Now() + absl::Seconds(5);
  while (sampler.UsageRatio() != 0.75 && absl::Now() < until) absl::SleepFor(absl::Milliseconds(5));
  EXPECT_DOUBLE_EQ(sampler.UsageRatio(), 0.75);
}

TEST(CpuSampler, UnreadableCountersGiveZero) {
  CpuSampler sampler([] { return Expected<CpuTimes>(Unexpected(Error::New("no /proc"))); },
                     absl::Milliseconds(10));
  EXPECT_DOUBLE_EQ(sampler.UsageRatio(), 0.0);
  absl::SleepFor(absl::Milliseconds(30));
  EXPECT_DOUBLE_EQ(sampler.UsageRatio(), 0.0);
}

}  // namespace
}  // namespace nimb::nimbdsim
