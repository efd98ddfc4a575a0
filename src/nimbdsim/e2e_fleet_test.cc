// End-to-end tests of how nimbd-sim takes its addresses (a busy port is
// refused, --fleet makes a machine of each) and of a configuration saved
// from a machine with get-config, which can be compared but not applied.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "src/nimbdsim/e2e_fixture.h"
#include "src/testing/files.h"
#include "src/testing/subprocess.h"

namespace nimb::nimbdsim::e2e {
namespace {

// Runs nimbd-sim and nimbctl as programs and judges them by exit code, exact output, the state
// directories on disk and the daemon's log. Each test starts its daemon with the fixture's
// StartDaemon, takes the announced addresses from the returned Daemon and passes them to Nimbctl.
// Daemons started that way are stopped by the fixture's TearDown, so a test has to end only the
// processes it starts itself.
TEST_F(EndToEndTest, APortAlreadyInUseIsRefused) {
  Daemon& first = StartDaemon();
  ASSERT_EQ(first.addresses.size(), 1u);
  const std::string busy = first.addresses[0];

  // Started directly because StartDaemon would record a failure for a daemon that does not become
  // ready, which is the result wanted here.
  Subprocess second({kNimbdSim, "--config", MachineConfigPath(), "--listen", busy});
  const bool ready = second.WaitForOutput("ready\n", kStartTimeout);
  // Only a daemon that came up after all needs the signal. Without it, Wait would sit on a running
  // server and the test would hang instead of failing.
  if (ready) second.Signal(SIGTERM);
  SubprocessResult refused = second.Wait();
  EXPECT_FALSE(ready);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(
      refused.err.ends_with(absl::StrCat(" ERROR listen ", busy, ": address already in use\n")))
      << refused.err;

  // The first daemon keeps every connection.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Nimbctl({busy}, {"version"}).exit_code, 0);
  }
}

TEST_F(EndToEndTest, FleetServesAMachineOfItsOwnOnEachAddress) {
  Daemon& fleet = StartDaemon(
      {"--fleet", "--listen", "127.0.0.1:0", "--listen", "127.0.0.1:0", "--listen", "127.0.0.1:0"});
  ASSERT_EQ(fleet.addresses.size(), 3u);
  const std::vector<std::string>& machines = fleet.addresses;

  SubprocessResult rebooted = Nimbctl({machines[1]}, {"reboot"});
  EXPECT_EQ(rebooted.exit_code, 0) << rebooted.err;
  // Within the three seconds that a reboot shows for.
  SubprocessResult status = Nimbctl(machines, {"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  // Only machines[1] was rebooted, so only its row may show REBOOTING. Names count from 1 while
  // the index counts from 0: i = 1 expects the node name node-a-2, with the hostname node-a that
  // all three share.
  const std::string stages[] = {"RUNNING", "REBOOTING", "RUNNING"};
  for (size_t i = 0; i < machines.size(); ++i) {
    EXPECT_TRUE(
        std::regex_search(status.out, std::regex(absl::StrCat("\n", machines[i], " +node-a-", i + 1,
                                                              " +node-a +", stages[i], " "))))
        << i << "\n"
        << status.out;
  }
  for (size_t i = 1; i <= machines.size(); ++i) {
    EXPECT_TRUE(std::filesystem::is_directory(absl::StrCat(fleet.state_dir, "/node-a-", i))) << i;
  }

  SubprocessResult help = testing::RunSubprocess({kNimbdSim, "--help"});
  EXPECT_NE(help.out.find("--fleet"), std::string::npos) << help.out;
}

TEST_F(EndToEndTest, AConfigurationSavedWithGetConfigComparesButIsNotApplied) {
  Daemon& daemon = StartDaemon();
  ASSERT_EQ(daemon.addresses.size(), 1u);
  const std::string target = daemon.addresses[0];
  SubprocessResult saved = Nimbctl({target}, {"get-config"});
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  const std::string current = dir_ + "/cur.yaml";
  testing::WriteFileText(current, saved.out);

  SubprocessResult same = Nimbctl({target}, {"diff-config", "-f", current});
  EXPECT_EQ(same.exit_code, 0) << same.err;
  EXPECT_EQ(same.out, target + ": in sync\n");
  EXPECT_EQ(same.err, "");

  // The fields other than the secrets are still compared.
  std::string renamed = saved.out;
  // 16 is the length of "hostname: node-a" (10 + 6), so exactly that text is replaced.
  renamed.replace(renamed.find("hostname: node-a"), 16, "hostname: node-b");
  const std::string renamed_path = dir_ + "/renamed.yaml";
  testing::WriteFileText(renamed_path, renamed);
  SubprocessResult drift = Nimbctl({target}, {"diff-config", "-f", renamed_path});
  EXPECT_EQ(drift.exit_code, 1);
  EXPECT_NE(drift.out.find("-    hostname: node-a\n+    hostname: node-b\n"), std::string::npos)
      << drift.out;

  for (const std::vector<std::string>& apply :
       {std::vector<std::string>{"apply-config", "-f", current},
        std::vector<std::string>{"apply-config", "--dry-run", "-f", current}}) {
    SubprocessResult refused = Nimbctl({target}, apply);
    EXPECT_EQ(refused.exit_code, 2) << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, current +
                               " holds redacted secrets (as get-config prints them): it cannot be "
                               "applied\n");
  }
  // The refusal has to come from nimbctl before it calls the machine, so neither call may appear
  // in the log. The GetConfiguration line proves that calls are logged at all, which gives the two
  // absences their meaning.
  const std::string log = testing::ReadFileText(daemon.log_path);
  EXPECT_EQ(log.find("ApplyConfiguration from"), std::string::npos) << log;
  EXPECT_EQ(log.find("ValidateConfiguration from"), std::string::npos) << log;
  EXPECT_NE(log.find("GetConfiguration from"), std::string::npos) << log;
}

}  // namespace
}  // namespace nimb::nimbdsim::e2e
