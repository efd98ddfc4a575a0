/*
 * Checks the /proc parsers on fixed texts and HostMetrics on the machine that runs the tests. The
 * parser cases mix well-formed input with input that must be refused or skipped. Figures of a real
 * host vary, so the first HostMetrics case mostly asserts bounds. The second uses a root that does
 * not exist to show what is left when no /proc file can be read.
 */
#include "src/nimbdsim/host_metrics.h"

#include <gtest/gtest.h>

namespace nimb::nimbdsim {
namespace {

TEST(ParseCpuTimes, CountsIdleAndIowaitAsNotBusy) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  Expected<CpuTimes> times = ParseCpuTimes(
      "cpu  100 10 50 800 40 5 5 0 30 0\n"
      "cpu0 50 5 25 400 20 2 3 0 15 0\n"
      "intr 12345\n");
  ASSERT_TRUE(times);
  // 100 + 10 + 50 + 800 + 40 + 5 + 5 + 0 = 1010, without the guest column of 30. Taking off idle
  // 800 and iowait 40 leaves 170 busy.
  EXPECT_EQ(times->total, 1010u);
  EXPECT_EQ(times->busy, 170u);
  // A per-core line must not stand in for the aggregate one.
  EXPECT_FALSE(ParseCpuTimes("cpu0 1 2 3 4\n"));
}

TEST(CpuUsageRatio, IsTheBusyShareOfTheElapsedTicks) {
  // 75 of the 100 elapsed ticks were busy.
  EXPECT_DOUBLE_EQ(CpuUsageRatio({100, 1000}, {175, 1100}), 0.75);
  EXPECT_DOUBLE_EQ(CpuUsageRatio({100, 1000}, {100, 1000}), 0.0);
  // Counters that went backwards (a reset) give no figure rather than a
  // huge one.
  EXPECT_DOUBLE_EQ(CpuUsageRatio({100, 1000}, {50, 1100}), 0.0);
}

TEST(ParseLoadAverages, ReadsTheFirstThreeFields) {
  Expected<LoadAverages> load = ParseLoadAverages("1.52 1.29 0.70 2/131 11948\n");
  ASSERT_TRUE(load);
  EXPECT_DOUBLE_EQ(load->load_1, 1.52);
  EXPECT_DOUBLE_EQ(load->load_5, 1.29);
  EXPECT_DOUBLE_EQ(load->load_15, 0.70);
  EXPECT_FALSE(ParseLoadAverages("1.52 x 0.70\n"));
}

TEST(ParseMemoryFigures, ConvertsKibibytesAndNeedsBothLines) {
  Expected<MemoryFigures> memory = ParseMemoryFigures(
      "MemTotal:       24683548 kB\n"
      "MemFree:        1000 kB\n"
      "MemAvailable:   22769120 kB\n");
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->total_bytes, 24683548ull * 1024);
  EXPECT_EQ(memory->available_bytes, 22769120ull * 1024);
  EXPECT_FALSE(ParseMemoryFigures("MemTotal: 1 kB\n"));
}

TEST(ParseBlockDeviceMounts, KeepsBlockDevicesAndTheVisibleMountOfEachPoint) {
  // In the tmpfs line /dev/shm is the mount point and not the device, so the line has to be
  // dropped.
  std::vector<Mount> mounts = ParseBlockDeviceMounts(
      "proc /proc proc rw 0 0\n"
      "/dev/vda / ext4 rw 0 0\n"
      "tmpfs /dev/shm tmpfs rw 0 0\n"
      "/dev/vdb /data ext4 rw 0 0\n"
      "/dev/vdc /data xfs rw 0 0\n"
      "/dev/vdd /mnt/with\\040blank ext4 rw 0 0\n");
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].device, "/dev/vda");
  EXPECT_EQ(mounts[0].mount_point, "/");
  EXPECT_EQ(mounts[1].device, "/dev/vdc");
  EXPECT_EQ(mounts[1].mount_point, "/data");
  EXPECT_EQ(mounts[2].mount_point, "/mnt/with blank");
}

TEST(ParseDiskStats, CountsSectorsOf512Bytes) {
  std::map<std::string, DiskCounters> disks = ParseDiskStats(
      "   7       0 loop0 0 0 0 0 0 0 0 0 0 0 0\n"
      " 254       0 vda 36741 8160 3807010 9716 5608 8056 2280152 4017 0 5392 14779\n"
      "broken line\n");
  // An idle device such as loop0 stays, with zero counters; the broken line has too few fields and
  // is left out.
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks["vda"].read_bytes, 3807010ull * 512);
  EXPECT_EQ(disks["vda"].written_bytes, 2280152ull * 512);
}

TEST(HostMetrics, ReportsThisHostsMemoryAndLoad) {
  machine::v1alpha1::Metrics metrics = HostMetrics().Collect(0.25);
  EXPECT_DOUBLE_EQ(metrics.cpu().usage_ratio(), 0.25);
  EXPECT_GT(metrics.memory().total_bytes(), 0u);
  EXPECT_LE(metrics.memory().available_bytes(), metrics.memory().total_bytes());
  EXPECT_GE(metrics.cpu().load_1(), 0.0);
  for (const machine::v1alpha1::DiskMetrics& disk : metrics.disks()) {
    EXPECT_LE(disk.available_bytes(), disk.total_bytes()) << disk.mount_point();
  }
  EXPECT_TRUE(metrics.has_observed_at());
}

TEST(HostMetrics, LeavesOutWhatTheHostCannotTell) {
  // Collect still returns a message: usage comes from the argument, and memory is unset rather
  // than present with zeros.
  machine::v1alpha1::Metrics metrics = HostMetrics("/nonexistent-proc").Collect(0.5);
  EXPECT_DOUBLE_EQ(metrics.cpu().usage_ratio(), 0.5);
  EXPECT_FALSE(metrics.has_memory());
  EXPECT_EQ(metrics.disks_size(), 0);
}

}  // namespace
}  // namespace nimb::nimbdsim
