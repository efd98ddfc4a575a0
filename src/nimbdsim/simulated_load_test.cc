/*
 * Samples the simulated load once a second over a minute and checks its range, spread and period,
 * then compares two nodes at one instant. Times are derived from a fixed start, so the results do
 * not depend on the clock.
 */
#include <gtest/gtest.h>

#include "src/nimbdsim/host_metrics.h"

namespace nimb::nimbdsim {
namespace {

machine::v1alpha1::Metrics Simulated(std::string_view node, absl::Time now) {
  machine::v1alpha1::Metrics metrics;
  SimulateLoad(node, now, &metrics);
  return metrics;
}

// The figures stay in their ranges, move over the minute, repeat after it,
// and differ between nodes at the same moment.
TEST(SimulateLoad, WavesOfAMinutePerNode) {
  const absl::Time start = absl::FromUnixSeconds(1700000000);
  // Each starts at the opposite end of the ratio scale, so real samples pull them apart.
  double lowest = 1, highest = 0;
  for (int second = 0; second < 60; ++second) {
    const machine::v1alpha1::Metrics m = Simulated("node-a", start + absl::Seconds(second));
    const double usage = m.cpu().usage_ratio();
    EXPECT_GE(usage, 0.1 - 1e-9);
    EXPECT_LE(usage, 0.9 + 1e-9);
    // The load follows the usage ratio: a usage of 0.5 must give a load of 2.
    EXPECT_DOUBLE_EQ(m.cpu().load_1(), 4 * usage);
    EXPECT_EQ(m.memory().total_bytes(), uint64_t{8} << 30);
    const double used = 1 - static_cast<double>(m.memory().available_bytes()) /
                                static_cast<double>(m.memory().total_bytes());
    EXPECT_GE(used, 0.2 - 1e-6);
    EXPECT_LE(used, 0.7 + 1e-6);
    lowest = std::min(lowest, usage);
    highest = std::max(highest, usage);
  }
  EXPECT_LT(lowest, 0.15);
  EXPECT_GT(highest, 0.85);
  EXPECT_NEAR(Simulated("node-a", start).cpu().usage_ratio(),
              Simulated("node-a", start + absl::Minutes(1)).cpu().usage_ratio(), 1e-9);
  EXPECT_NE(Simulated("node-a", start).cpu().usage_ratio(),
            Simulated("node-b", start).cpu().usage_ratio());

  machine::v1alpha1::Metrics host;
  // A total that is already set must survive instead of becoming the 8 GiB seen above.
  host.mutable_memory()->set_total_bytes(1000);
  SimulateLoad("node-a", start, &host);
  EXPECT_EQ(host.memory().total_bytes(), 1000u);  // the host's total is kept
}

}  // namespace
}  // namespace nimb::nimbdsim
