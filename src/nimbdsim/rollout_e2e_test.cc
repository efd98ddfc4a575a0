// End-to-end tests of rolling reboots: the real nimbctl against several
// real nimbd-sim processes over loopback TCP with mutual TLS. Each daemon
// listens on its own loopback address (127.0.0.1, 127.0.0.2, ...), so that
// the target order, and with it the batches, follows the daemons' order.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "src/testing/nimbctl.h"
#include "src/testing/nimbd_sim.h"
#include "src/testing/output_lines.h"
#include "src/testing/subprocess.h"
#include "src/testing/temp_dir.h"

namespace nimb::nimbdsim {
namespace {

using testing::NimbdSim;
using testing::NimbdSimLog;
using testing::NimbdSimOptions;
using testing::Subprocess;
using testing::SubprocessOptions;
using testing::SubprocessResult;

constexpr char kNimbctl[] = NIMBCTL_PATH;
constexpr absl::Duration kStartTimeout = absl::Seconds(20);

// When each reboot request reached `machine`, from its log.
std::vector<absl::Time> RebootsRequested(const NimbdSim& machine) {
  std::vector<absl::Time> times;
  for (absl::string_view line : absl::StrSplit(machine.Log(), '\n')) {
    if (!absl::EndsWith(line, "reboot requested")) continue;
    absl::Time time;
    std::string error;
    EXPECT_TRUE(
        absl::ParseTime("%Y-%m-%dT%H:%M:%E3SZ", std::string(line.substr(0, 24)), &time, &error))
        << line;
    times.push_back(time);
  }
  return times;
}

class RolloutTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    config_dir_ = new testing::TempDir("nimbd-sim-rollout");
    testing::GenerateAlphaCluster(config_dir_->Path("cluster"));
  }
  static void TearDownTestSuite() { delete config_dir_; }

  // Starts one nimbd-sim per entry of `args`, the i-th on 127.0.0.(i+1).
  void StartMachines(const std::vector<std::vector<std::string>>& args) {
    for (const std::vector<std::string>& extra : args) {
      const size_t index = machines_.size();
      std::vector<std::string> daemon_args = {"--listen",
                                              absl::StrCat("127.0.0.", index + 1, ":0")};
      daemon_args.insert(daemon_args.end(), extra.begin(), extra.end());
      NimbdSim& machine = machines_.emplace_back(
          NimbdSimOptions{.machine_config = config_dir_->Path("cluster/machine.yaml"),
                          .args = std::move(daemon_args),
                          .log = NimbdSimLog::kToFile,
                          .log_file = absl::StrCat(temp_.path(), "/daemon-", index, ".log")});
      ASSERT_TRUE(machine.ready());
    }
  }

  // The machines' targets, in the order of `order` (every machine, in
  // start order, when empty).
  std::vector<std::string> NimbctlArgs(std::vector<std::string> args,
                                       std::vector<size_t> order = {}) const {
    if (order.empty()) {
      for (size_t i = 0; i < machines_.size(); ++i) order.push_back(i);
    }
    std::vector<std::string> targets;
    for (size_t i : order) targets.push_back(machines_[i].address());
    std::vector<std::string> argv = {"--config",  config_dir_->Path("cluster/nimbconfig"),
                                     "-e",        absl::StrJoin(targets, ","),
                                     "--timeout", "10s"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  SubprocessResult Nimbctl(std::vector<std::string> args, SubprocessOptions options = {}) const {
    return testing::RunNimbctl(NimbctlArgs(std::move(args)), options);
  }

  // The cluster's machine configuration with another host name: applied,
  // it requires a reboot.
  std::string RenamedConfig(const std::string& hostname) const {
    std::string yaml = testing::ReadFileText(config_dir_->Path("cluster/machine.yaml"));
    yaml.replace(yaml.find("hostname: node-a"), 16, "hostname: " + hostname);
    const std::string path = absl::StrCat(temp_.path(), "/", hostname, ".yaml");
    testing::WriteFileText(path, yaml);
    return path;
  }

  static testing::TempDir* config_dir_;
  testing::TempDir temp_{"nimbd-sim-rollout"};
  std::deque<NimbdSim> machines_;
};

testing::TempDir* RolloutTest::config_dir_ = nullptr;

TEST_F(RolloutTest, BatchesFollowTheTargetOrderAndNeverOverlap) {
  const absl::Duration reboot_time = absl::Seconds(1);
  StartMachines(std::vector<std::vector<std::string>>(6, {"--reboot-time", "1s"}));

  // 34% of 6 rounds up to 3 machines a batch.
  SubprocessResult reboot = Nimbctl({"reboot", "--batch", "34%", "--wait", "-o", "json"});
  EXPECT_EQ(reboot.exit_code, 0) << reboot.err;
  EXPECT_EQ(reboot.err,
            "batch 1/2: 3 machines back, 0 failed\n"
            "batch 2/2: 3 machines back, 0 failed\n");
  std::vector<std::string> elements;
  for (const NimbdSim& machine : machines_) {
    elements.push_back(absl::StrCat(R"({"target":")", machine.address(),
                                    R"(","reboot":{"accepted":true},"back":true})"));
  }
  EXPECT_EQ(reboot.out, absl::StrCat("[", absl::StrJoin(elements, ","), "]\n"));

  // Every reboot of the second batch starts after every machine of the
  // first one has been down for its whole reboot.
  absl::Time first_batch_last = absl::InfinitePast();
  absl::Time second_batch_first = absl::InfiniteFuture();
  for (size_t i = 0; i < machines_.size(); ++i) {
    std::vector<absl::Time> requested = RebootsRequested(machines_[i]);
    ASSERT_EQ(requested.size(), 1u) << machines_[i].address();
    if (i < 3) {
      first_batch_last = std::max(first_batch_last, requested[0]);
    } else {
      second_batch_first = std::min(second_batch_first, requested[0]);
    }
  }
  // The log's times are cut to milliseconds.
  EXPECT_GE(second_batch_first - first_batch_last, reboot_time - absl::Milliseconds(1));
}

// Batches take the machines in the order given, so that a canary listed
// first goes first; the table stays in target order.
TEST_F(RolloutTest, BatchesFollowTheOrderGiven) {
  StartMachines(std::vector<std::vector<std::string>>(3, {"--reboot-time", "300ms"}));
  const std::vector<size_t> order = {2, 0, 1};
  SubprocessResult reboot = testing::RunNimbctl(
      NimbctlArgs({"reboot", "--batch", "1", "--wait", "--wait-timeout", "30s"}, order));
  EXPECT_EQ(reboot.exit_code, 0) << reboot.err;
  EXPECT_EQ(reboot.out,
            testing::Table({"TARGET\tACCEPTED", machines_[0].address() + "\ttrue",
                            machines_[1].address() + "\ttrue", machines_[2].address() + "\ttrue"}));
  std::vector<absl::Time> requested;
  for (size_t i : order) {
    std::vector<absl::Time> times = RebootsRequested(machines_[i]);
    ASSERT_EQ(times.size(), 1u) << machines_[i].address();
    requested.push_back(times[0]);
  }
  EXPECT_LT(requested[0], requested[1]);
  EXPECT_LT(requested[1], requested[2]);
}

// A machine that answers "reboot required" may restart by itself or not;
// --wait is right either way, and --reboot reboots the one that did not.
TEST_F(RolloutTest, ApplyThatRequiresAReboot) {
  StartMachines({{"--reboot-time", "1s", "--reboot-after-apply"}, {"--reboot-time", "1s"}});
  const std::string restarts = machines_[0].address();
  const std::string stays = machines_[1].address();
  const std::string applied =
      testing::Table({"TARGET\tAPPLIED\tREBOOT REQUIRED\tWARNINGS", restarts + "\ttrue\ttrue\t[]",
                      stays + "\ttrue\ttrue\t[]"});
  auto self_reboots = [](const NimbdSim& machine) {
    return absl::StrContains(machine.Log(), "reboot started after the configuration applied");
  };

  // Both count as back, long before the whole --wait-timeout; no reboot
  // is asked for.
  SubprocessResult wait =
      Nimbctl({"apply-config", "-f", RenamedConfig("node-b"), "--wait", "--wait-timeout", "1m"});
  EXPECT_EQ(wait.exit_code, 0) << wait.err;
  EXPECT_EQ(wait.out, applied);
  EXPECT_EQ(wait.err, "batch 1/1: 2 machines back, 0 failed\n");
  EXPECT_TRUE(self_reboots(machines_[0]));
  EXPECT_TRUE(RebootsRequested(machines_[0]).empty());
  EXPECT_TRUE(RebootsRequested(machines_[1]).empty());

  // On a terminal a hint names the machine that still needs a reboot.
  SubprocessOptions terminal;
  terminal.stderr_terminal = true;
  SubprocessResult hinted = Nimbctl(
      {"apply-config", "-f", RenamedConfig("node-c"), "--wait", "--wait-timeout", "1m"}, terminal);
  EXPECT_EQ(hinted.exit_code, 0) << hinted.err;
  EXPECT_TRUE(
      absl::StrContains(hinted.err, absl::StrCat("hint: ", stays,
                                                 " still needs a reboot: run \"nimbctl --context "
                                                 "alpha -n ",
                                                 stays, " reboot\"")))
      << hinted.err;
  EXPECT_FALSE(absl::StrContains(hinted.err, restarts)) << hinted.err;

  // --reboot asks the one that stayed up, and waits for it.
  SubprocessResult rebooted = Nimbctl({"apply-config", "-f", RenamedConfig("node-d"), "--wait",
                                       "--wait-timeout", "1m", "--reboot", "-o", "json"},
                                      terminal);
  EXPECT_EQ(rebooted.exit_code, 0) << rebooted.err;
  EXPECT_EQ(rebooted.out.find(R"("back":false)"), std::string::npos) << rebooted.out;
  EXPECT_NE(rebooted.out.find(
                absl::StrCat(R"({"target":")", stays,
                             R"(","apply":{"rebootRequired":true,"warnings":[]},"back":true})")),
            std::string::npos)
      << rebooted.out;
  EXPECT_FALSE(absl::StrContains(rebooted.err, "hint:")) << rebooted.err;
  EXPECT_TRUE(RebootsRequested(machines_[0]).empty());
  EXPECT_EQ(RebootsRequested(machines_[1]).size(), 1u);
}

// A staged configuration takes effect only at a reboot: --reboot asks
// for it in the machine's batch, and --wait waits for the machine to come
// back with it.
TEST_F(RolloutTest, AStagedRolloutRebootsEveryMachineThatStagedIt) {
  StartMachines(std::vector<std::vector<std::string>>(2, {"--reboot-time", "300ms"}));
  SubprocessResult staged = Nimbctl({"apply-config", "-f", RenamedConfig("node-s"), "--mode",
                                     "staged", "--batch", "1", "--reboot", "--wait"});
  EXPECT_EQ(staged.exit_code, 0) << staged.err;
  std::vector<std::string> rows = {"TARGET\tAPPLIED\tREBOOT REQUIRED\tWARNINGS"};
  for (const NimbdSim& machine : machines_) {
    rows.push_back(machine.address() +
                   "\ttrue\tfalse\t[configuration staged; it takes effect at the next reboot]");
  }
  EXPECT_EQ(staged.out, testing::Table(rows));
  EXPECT_EQ(staged.err,
            "batch 1/2: 1 machine back, 0 failed\nbatch 2/2: 1 machine back, 0 failed\n");
  for (const NimbdSim& machine : machines_) {
    EXPECT_EQ(RebootsRequested(machine).size(), 1u) << machine.address();
    EXPECT_TRUE(absl::StrContains(machine.Log(), "staged configuration taken into use"));
  }
  SubprocessResult status = Nimbctl({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_TRUE(absl::StrContains(status.out, "node-s")) << status.out;
  EXPECT_FALSE(absl::StrContains(status.out, "StagedConfiguration")) << status.out;
}

// A machine that comes back not ready fails when the wait times out, and
// keeps the row of its answer; the failures count across batches, and once
// more than --max-failed machines have failed the rest are not asked at
// all.
TEST_F(RolloutTest, FailedMachinesStopTheRollout) {
  const std::vector<std::string> healthy = {"--reboot-time", "300ms"};
  std::vector<std::string> failing = healthy;
  failing.push_back("--fail-after-reboot");
  StartMachines({healthy, failing, failing, healthy, healthy});
  auto target = [&](size_t i) { return machines_[i].address(); };
  const std::string not_back = ": DeadlineExceeded: not back in RUNNING and ready within 1.5s\n";

  struct Case {
    std::string max_failed;
    size_t asked;  // machines 0 to asked-1 are asked
    std::string err;
  };
  const Case cases[] = {
      {"0", 2,
       absl::StrCat(
           "batch 1/5: 1 machine back, 0 failed\n"
           "batch 2/5: 0 machines back, 1 failed\n",
           target(1), not_back, target(2),
           ": Aborted: not started: the rollout stopped after 1 failed machine\n", target(3),
           ": Aborted: not started: the rollout stopped after 1 failed machine\n", target(4),
           ": Aborted: not started: the rollout stopped after 1 failed machine\n")},
      {"1", 3,
       absl::StrCat("batch 1/5: 1 machine back, 0 failed\n"
                    "batch 2/5: 0 machines back, 1 failed\n"
                    "batch 3/5: 0 machines back, 1 failed\n",
                    target(1), not_back, target(2), not_back, target(3),
                    ": Aborted: not started: the rollout stopped after 2 failed machines\n",
                    target(4),
                    ": Aborted: not started: the rollout stopped after 2 failed machines\n")},
  };
  for (const Case& c : cases) {
    std::vector<size_t> reboots_before;
    for (const NimbdSim& machine : machines_) {
      reboots_before.push_back(RebootsRequested(machine).size());
    }
    SubprocessResult reboot = Nimbctl({"reboot", "--batch", "1", "--wait", "--wait-timeout",
                                       "1500ms", "--max-failed", c.max_failed});
    EXPECT_EQ(reboot.exit_code, 1) << c.max_failed;
    std::vector<std::string> rows = {"TARGET\tACCEPTED"};
    for (size_t i = 0; i < c.asked; ++i) rows.push_back(target(i) + "\ttrue");
    EXPECT_EQ(reboot.out, testing::Table(rows)) << c.max_failed;
    EXPECT_TRUE(absl::StartsWith(reboot.err, c.err)) << c.max_failed << "\n" << reboot.err;
    for (size_t i = 0; i < machines_.size(); ++i) {
      EXPECT_EQ(RebootsRequested(machines_[i]).size() - reboots_before[i], i < c.asked ? 1u : 0u)
          << c.max_failed << ": machine " << i;
    }
  }

  // On a terminal the hint names the flag that bounds the wait.
  SubprocessOptions terminal;
  terminal.stderr_terminal = true;
  SubprocessResult reboot =
      Nimbctl({"reboot", "--batch", "1", "--wait", "--wait-timeout", "1500ms", "--max-failed", "0"},
              terminal);
  EXPECT_EQ(reboot.exit_code, 1);
  EXPECT_TRUE(absl::StrContains(reboot.err, "hint: raise --wait-timeout for slow machines"))
      << reboot.err;
  EXPECT_FALSE(absl::StrContains(reboot.err, "hint: raise --timeout")) << reboot.err;
}

TEST_F(RolloutTest, AnInterruptStopsTheRollout) {
  StartMachines(std::vector<std::vector<std::string>>(4, {"--reboot-time", "5s"}));
  std::vector<std::string> argv = {kNimbctl};
  for (std::string& arg : NimbctlArgs({"reboot", "--batch", "2", "--wait"})) {
    argv.push_back(std::move(arg));
  }
  Subprocess nimbctl(argv);
  // The first batch is down once both of its machines logged the request.
  const absl::Time give_up = absl::Now() + kStartTimeout;
  while ((RebootsRequested(machines_[0]).empty() || RebootsRequested(machines_[1]).empty()) &&
         absl::Now() < give_up) {
    absl::SleepFor(absl::Milliseconds(20));
  }
  // Their answers are on the way back; the machines stay down for seconds.
  absl::SleepFor(absl::Milliseconds(500));
  nimbctl.Signal(SIGINT);
  SubprocessResult result = nimbctl.Wait();
  EXPECT_EQ(result.exit_code, 1);
  // The machines that answered keep their row; those never asked are told
  // apart from them.
  EXPECT_EQ(result.out, testing::Table({"TARGET\tACCEPTED", machines_[0].address() + "\ttrue",
                                        machines_[1].address() + "\ttrue"}));
  std::string lines = "batch 1/2: 0 machines back, 2 failed\n";
  for (size_t i = 0; i < machines_.size(); ++i) {
    absl::StrAppend(&lines, machines_[i].address(),
                    i < 2 ? ": Canceled: interrupted while waiting for it to come back\n"
                          : ": Aborted: not started: interrupted\n");
  }
  EXPECT_TRUE(absl::StartsWith(result.err, lines)) << result.err;
  EXPECT_EQ(RebootsRequested(machines_[0]).size(), 1u);
  EXPECT_TRUE(RebootsRequested(machines_[2]).empty());
  EXPECT_TRUE(RebootsRequested(machines_[3]).empty());
}

// On a terminal the rollout shows its progress line instead of the batch
// lines, and a fan-out with failures ends with their count.
TEST_F(RolloutTest, ProgressAndSummaryOnATerminal) {
  StartMachines(
      {{"--reboot-time", "1500ms"}, {"--fail", "Reboot=Unavailable"}, {"--reboot-time", "300ms"}});
  SubprocessOptions terminal;
  terminal.stderr_terminal = true;
  SubprocessResult reboot =
      Nimbctl({"reboot", "--wait", "--batch", "1", "--max-failed", "1"}, terminal);
  EXPECT_EQ(reboot.exit_code, 1);
  EXPECT_NE(reboot.err.find("reboot: batch 1/3 · 0 done · 1 rebooting · 0 failed"),
            std::string::npos)
      << reboot.err;
  EXPECT_EQ(reboot.err.find("batch 1/3:"), std::string::npos) << reboot.err;
  EXPECT_NE(reboot.err.find("1 of 3 machines failed: Unavailable 1"), std::string::npos)
      << reboot.err;

  SubprocessResult status = Nimbctl({"status"}, terminal);
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.err.find("machines failed"), std::string::npos) << status.err;
  SubprocessResult piped = Nimbctl({"reboot"});
  EXPECT_EQ(piped.exit_code, 1);
  EXPECT_EQ(piped.err.find("machines failed"), std::string::npos) << piped.err;
}

// Refused before anything else: the configuration named does not exist,
// nor does the document to apply.
TEST(RolloutFlagsTest, BadValuesAreRefusedFirst) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string batch_rule =
      "must be a number of machines (1 or more) or a percentage (1% to 100%)";
  const Case cases[] = {
      {{"reboot", "--batch", "0"}, "invalid argument \"0\" for \"--batch\" flag: " + batch_rule},
      {{"reboot", "--batch", "0%"}, "invalid argument \"0%\" for \"--batch\" flag: " + batch_rule},
      {{"shutdown", "--batch", "101%"},
       "invalid argument \"101%\" for \"--batch\" flag: " + batch_rule},
      {{"reboot", "--batch", "99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"--batch\" flag: must be a number of "
       "machines from 1 to 2147483647 or a percentage (1% to 100%)"},
      {{"apply-config", "-f", "/nonexistent/machine.yaml", "--batch", "x"},
       "invalid argument \"x\" for \"--batch\" flag: " + batch_rule},
      {{"reboot", "--max-failed", "-1"},
       "invalid argument \"-1\" for \"--max-failed\" flag: must be a whole number from 0 to "
       "1000000"},
      {{"apply-config", "-f", "/nonexistent/machine.yaml", "--wait-timeout", "0"},
       "invalid argument \"0\" for \"--wait-timeout\" flag: must be positive"},
      {{"shutdown", "--wait"},
       "--wait cannot be used with shutdown: a machine that shuts down does not come back"},
      // Flags that would be ignored: an operator who forgets --wait must
      // not reboot the whole fleet at once.
      {{"reboot", "--wait-timeout", "1m"}, "--wait-timeout needs --wait"},
      {{"reboot", "--batch", "1", "--wait-timeout", "1m"}, "--wait-timeout needs --wait"},
      {{"apply-config", "-f", "/nonexistent/machine.yaml", "--wait-timeout", "10m"},
       "--wait-timeout needs --wait"},
      {{"reboot", "--max-failed", "2"}, "--max-failed needs --batch or --wait"},
      {{"shutdown", "--max-failed", "0"}, "--max-failed needs --batch or --wait"},
      {{"apply-config", "-f", "/nonexistent/machine.yaml", "--dry-run", "--batch", "1"},
       "--batch cannot be used with --dry-run"},
      {{"apply-config", "-f", "/nonexistent/machine.yaml", "--wait", "--dry-run"},
       "--wait cannot be used with --dry-run"},
      {{"apply-config", "-f", "/nonexistent/machine.yaml", "--dry-run", "--max-failed", "1"},
       "--max-failed cannot be used with --dry-run"},
      {{"apply-config", "-f", "/nonexistent/machine.yaml", "--dry-run", "--reboot"},
       "--reboot cannot be used with --dry-run"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"--config", "/nonexistent/nimbconfig"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SubprocessResult result = testing::RunNimbctl(argv);
    EXPECT_EQ(result.exit_code, 1) << absl::StrJoin(c.args, " ");
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("nonexistent"), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace nimb::nimbdsim
