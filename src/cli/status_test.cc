/*
 * Checks the exact text of the status and metrics tables, built from hand-made results without a
 * fleet. Each test fills a vector of TargetResult, writes it to a string stream and compares the
 * whole output, so column widths and padding count as well as the values.
 */
#include "src/cli/status.h"

#include <gtest/gtest.h>

#include <sstream>

#include "src/base/rpc_status.h"

namespace nimb::cli {
namespace {

namespace mv = machine::v1alpha1;

TEST(StatusTableTest, RowsAbsentPayloadAndUnknownStage) {
  std::vector<client::TargetResult<mv::MachineStatus>> results(4);
  results[0].target = "a";
  // The tab must come out as a blank, or it would start a new column.
  results[0].value.set_node_id("node\ta");
  results[0].value.set_hostname("host-a");
  results[0].value.set_stage(mv::MACHINE_STAGE_RUNNING);
  results[0].value.set_ready(true);
  common::v1alpha1::Condition* ready = results[0].value.add_conditions();
  ready->set_type("Ready");
  ready->set_message("ok");
  results[1].target = "b";  // answered with no status
  results[2].target = "c";
  // A stage number the enum has no name for is shown as the number itself.
  results[2].value.set_stage(static_cast<mv::MachineStage>(9));
  // This target has an error: it must be missing from the table while the write still succeeds.
  results[3] = {"d", {}, RpcError(14, "down")};
  std::ostringstream out;
  ASSERT_FALSE(WriteStatusResults(out, results));
  EXPECT_EQ(out.str(),
            "TARGET  NODE    HOSTNAME  STAGE        READY  CONDITIONS\n"
            "a       node a  host-a    RUNNING      true   Ready: ok\n"
            "b                         UNSPECIFIED  false  -\n"
            "c                         9            false  -\n");
}

TEST(MetricsTableTest, FiguresAndDiskOrdering) {
  std::vector<client::TargetResult<mv::Metrics>> results(2);
  results[0].target = "a";
  mv::Metrics& m = results[0].value;
  m.mutable_cpu()->set_usage_ratio(1.5);
  // 0.125 is exact in binary, so this pins how a tie is rounded: to 0.12, not 0.13.
  m.mutable_cpu()->set_load_1(0.125);
  m.mutable_cpu()->set_load_5(1);
  m.mutable_cpu()->set_load_15(2.5);
  m.mutable_memory()->set_total_bytes(18446744073709551615ull);
  // This is 2^63, one more than a signed 64-bit integer holds; it must not turn negative.
  m.mutable_memory()->set_available_bytes(9223372036854775808ull);
  auto* sdb = m.add_disks();
  sdb->set_device("sdb");
  sdb->set_mount_point("/data");
  sdb->set_total_bytes(20);
  sdb->set_available_bytes(10);
  // Added after sdb but before the disk mounted at "/", so both sort keys are needed to get the
  // expected order. Its byte counts stay unset and print as 0.
  auto* sda2 = m.add_disks();
  sda2->set_device("sda");
  sda2->set_mount_point("/var");
  auto* sda = m.add_disks();
  sda->set_device("sda");
  sda->set_mount_point("/");
  sda->set_total_bytes(2000);
  sda->set_available_bytes(1000);
  sda->set_read_bytes_total(5);
  sda->set_written_bytes_total(7);
  results[1].target = "b";  // no metrics at all
  std::ostringstream out;
  ASSERT_FALSE(WriteMetricsResults(out, results));
  EXPECT_EQ(out.str(),
            "TARGET  CPU     LOAD 1/5/15     MEMORY AVAILABLE/TOTAL                    DISKS "
            "AVAILABLE/TOTAL\n"
            "a       150.0%  0.12/1.00/2.50  9223372036854775808/18446744073709551615  "
            "sda(/):1000/2000 read=5 written=7; sda(/var):0/0 read=0 written=0; "
            "sdb(/data):10/20 read=0 written=0\n"
            "b       0.0%    0.00/0.00/0.00  0/0                                       -\n");
}

}  // namespace
}  // namespace nimb::cli
