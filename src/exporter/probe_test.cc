/*
 * Checks the text ProbeExposition makes of one failed and one answered probe, with no channel or
 * machine involved. The failed case compares the whole text, while the answered case renders the
 * set built by Answers and looks for chosen lines, so it does not depend on the order of the
 * families.
 */
#include "src/exporter/probe.h"

#include <gtest/gtest.h>

#include "absl/strings/match.h"

namespace nimb::exporter {
namespace {

namespace cv = cluster::v1alpha1;
namespace mv = machine::v1alpha1;

TEST(ProbeExpositionTest, FailedMachineShowsOnlyTheProbe) {
  // Comparing the whole text also proves that no machine family and no error message slips in. The
  // 1500 ms come out as 1.5 because the family is in seconds.
  EXPECT_EQ(ProbeExposition(Unexpected(Error::New("connection refused")), absl::Milliseconds(1500)),
            "# HELP nimb_probe_success Whether the machine answered the probe.\n"
            "# TYPE nimb_probe_success gauge\n"
            "nimb_probe_success 0\n"
            "# HELP nimb_probe_duration_seconds How long the probe took.\n"
            "# TYPE nimb_probe_duration_seconds gauge\n"
            "nimb_probe_duration_seconds 1.5\n");
}

MachineAnswers Answers() {
  MachineAnswers answers;
  mv::MachineStatus& status = *answers.status.mutable_status();
  status.set_node_id("node-a");
  // The quote forces label escaping: the expected line has a backslash before it.
  status.set_hostname("host\"a");
  status.set_stage(mv::MACHINE_STAGE_RUNNING);
  status.set_ready(true);
  mv::Metrics& metrics = *answers.metrics.mutable_metrics();
  metrics.mutable_cpu()->set_usage_ratio(0.25);
  // This is 2^33, too big for 32 bits, and must be printed digit by digit without an exponent.
  metrics.mutable_memory()->set_total_bytes(8589934592);
  mv::DiskMetrics& disk = *metrics.add_disks();
  disk.set_device("sda1");
  disk.set_mount_point("/var");
  disk.set_written_bytes_total(42);
  // Ready is left unset here, which is why nimb_k3s_ready is expected to be 0.
  answers.k3s.mutable_status()->set_phase(cv::K3S_PHASE_STARTING);
  answers.version.mutable_version()->set_version("1.2.3");
  return answers;
}

TEST(ProbeExpositionTest, HealthyMachineShowsEveryFamily) {
  const std::string text = ProbeExposition(Answers(), absl::Milliseconds(20));
  // The newline closing each entry pins the end of the value, so 0.25 would not match 0.251.
  for (const char* line : {
           "nimb_probe_success 1\n",
           "nimb_cpu_usage_ratio 0.25\n",
           "nimb_memory_total_bytes 8589934592\n",
           "# TYPE nimb_disk_written_bytes_total counter\n",
           "nimb_disk_written_bytes_total{device=\"sda1\",mountpoint=\"/var\"} 42\n",
           "# TYPE nimb_disk_total_bytes gauge\n",
           "nimb_machine_ready 1\n",
           "nimb_machine_stage{stage=\"RUNNING\"} 1\n",
           "nimb_machine_stage{stage=\"BOOTING\"} 0\n",
           "nimb_k3s_ready 0\n",
           "nimb_k3s_phase{phase=\"STARTING\"} 1\n",
           "nimb_k3s_phase{phase=\"READY\"} 0\n",
           "nimb_machine_info{version=\"1.2.3\",node=\"node-a\",hostname=\"host\\\"a\"} 1\n",
       }) {
    EXPECT_TRUE(absl::StrContains(text, line)) << line << "\nin\n" << text;
  }
  // Proves that StateSet leaves out the zero value of both enums.
  EXPECT_FALSE(absl::StrContains(text, "UNSPECIFIED")) << text;
}

}  // namespace
}  // namespace nimb::exporter
