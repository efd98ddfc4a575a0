/*
 * Drives a MachineState through applies, reboots, shutdowns and waits, and checks its status, its
 * responses and the files it leaves on disk. The fixture builds the machine from the generated
 * configuration in a temporary state directory. Calls take explicit times based on kNow, so a test
 * looks into or past a transition without sleeping; the watcher test alone passes the real time,
 * because WaitForChange measures its deadline on the process's clock. The last test covers
 * Redacted, which needs no machine.
 */
#include "src/nimbdsim/machine_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <vector>

#include "absl/time/clock.h"
#include "src/machineconfig/redaction.h"
#include "src/nimbdsim/host_metrics.h"
#include "src/testing/machine_config.h"

namespace nimb::nimbdsim {
namespace {

namespace mv = machine::v1alpha1;

const absl::Time kNow = absl::FromUnixSeconds(1800000000);
constexpr absl::Duration kTransition = absl::Seconds(3);

class MachineStateTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves before machine_ is set; gtest then skips the test body but still runs
  // TearDown, which is why that checks state_.
  void SetUp() override {
    Expected<StateDirectory> state = StateDirectory::CreateTemporary();
    ASSERT_TRUE(state);
    // The directory has to reach its final place before the machine is built, since the machine
    // keeps a reference to it.
    state_.emplace(std::move(*state));
    machine_ = std::make_unique<MachineState>(testing::GeneratedConfig(), false, kTransition,
                                              *state_, k3s_log_, log_);
  }
  void TearDown() override {
    if (state_) state_->RemoveTemporary();
    ::close(devnull_);
  }

  // The marker keeps a file that cannot be read apart from one that is empty.
  std::string StoredFile(std::string_view name) const {
    Expected<std::string> text = ReadWholeFile(state_->path() + "/" + std::string(name));
    return text ? *text : "<missing>";
  }
  grpc::Status Apply(const std::string& yaml, mv::ApplyMode mode,
                     mv::ApplyConfigurationResponse& response) {
    return machine_->Apply(yaml, mode, kNow, response);
  }
  // The generated document with one line replaced.
  static std::string Edited(const std::string& from, const std::string& to) {
    // Only the first occurrence is replaced. ASSERT cannot be used in a function that returns a
    // value, so a missing text is recorded by EXPECT, and replace then throws std::out_of_range at
    // npos.
    std::string yaml = testing::GeneratedConfigYaml();
    size_t at = yaml.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return yaml.replace(at, from.size(), to);
  }

  // Declaration order matters: log_ is built from devnull_ and nimbd_log_, and machine_ comes last
  // so that it is destroyed before the directory and logs it refers to.
  LogBuffer nimbd_log_{100};
  LogBuffer k3s_log_{100};
  int devnull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Logger log_{devnull_, nimbd_log_};
  std::optional<StateDirectory> state_;
  std::unique_ptr<MachineState> machine_;
};

TEST_F(MachineStateTest, StatusNamesTheNodeAndIsRunning) {
  mv::MachineStatus status = machine_->Status(kNow);
  EXPECT_EQ(status.node_id(), "node-a");
  EXPECT_EQ(status.hostname(), "node-a");
  EXPECT_EQ(status.stage(), mv::MACHINE_STAGE_RUNNING);
  EXPECT_TRUE(status.ready());
  ASSERT_EQ(status.conditions_size(), 1);
  EXPECT_EQ(status.conditions(0).type(), "Configured");
}

TEST_F(MachineStateTest, MaintenanceModeShowsItsStage) {
  MachineState maintenance(testing::GeneratedConfig(), true, kTransition, *state_, k3s_log_, log_);
  EXPECT_EQ(maintenance.Status(kNow).stage(), mv::MACHINE_STAGE_MAINTENANCE);
}

TEST_F(MachineStateTest, AutoApplyStoresTheExactBytes) {
  // Parsing drops a YAML comment, so this line would be lost if the file were written back from
  // the parsed configuration instead of from the bytes received.
  const std::string yaml = "# operator's comment\n" + testing::GeneratedConfigYaml();
  mv::ApplyConfigurationResponse response;
  ASSERT_TRUE(Apply(yaml, mv::APPLY_MODE_AUTO, response).ok());
  EXPECT_FALSE(response.reboot_required());
  EXPECT_EQ(response.warnings_size(), 0);
  EXPECT_EQ(StoredFile(kAppliedConfigFile), yaml);
}

TEST_F(MachineStateTest, MachineLevelChangesRequireAReboot) {
  mv::ApplyConfigurationResponse response;
  ASSERT_TRUE(
      Apply(Edited("hostname: node-a", "hostname: node-b"), mv::APPLY_MODE_AUTO, response).ok());
  EXPECT_TRUE(response.reboot_required());
  // The new name shows without a reboot: auto mode takes the document into use at once and only
  // reports that a reboot is due.
  EXPECT_EQ(machine_->Status(kNow).hostname(), "node-b");
}

TEST_F(MachineStateTest, NonMachineChangesTakeEffectWithoutReboot) {
  mv::ApplyConfigurationResponse response;
  ASSERT_TRUE(
      Apply(Edited("version: v1.33.3+k3s1", "version: v1.34.0+k3s1"), mv::APPLY_MODE_AUTO, response)
          .ok());
  EXPECT_FALSE(response.reboot_required());
  EXPECT_EQ(machine_->K3sStatus(kNow).version(), "v1.34.0+k3s1");
  // The k3s server restarts with the new settings.
  Expected<OpenedLog> k3s = k3s_log_.Open(100, nullptr);
  // Calling front() on an empty tail would be undefined, so the test has to stop here.
  ASSERT_FALSE(k3s->tail.empty());
  EXPECT_EQ(k3s->tail.front().text, "level=info msg=\"Starting k3s v1.34.0+k3s1\"");
}

TEST_F(MachineStateTest, StagedApplyWaitsForTheNextReboot) {
  mv::ApplyConfigurationResponse response;
  const std::string staged = Edited("hostname: node-a", "hostname: node-b");
  ASSERT_TRUE(Apply(staged, mv::APPLY_MODE_STAGED, response).ok());
  // The same edit in auto mode reports a required reboot; staged, it gives a warning instead.
  EXPECT_FALSE(response.reboot_required());
  ASSERT_EQ(response.warnings_size(), 1);
  EXPECT_EQ(response.warnings(0), "configuration staged; it takes effect at the next reboot");
  EXPECT_EQ(machine_->Status(kNow).hostname(), "node-a");
  EXPECT_EQ(StoredFile(kStagedConfigFile), staged);
  EXPECT_EQ(machine_->Status(kNow).conditions(0).reason(), "StagedConfiguration");

  ASSERT_TRUE(machine_->Reboot(kNow).ok());
  // One second into a transition of three, so the reboot is still under way. The staged document
  // is in use from the start of the reboot, not from its end: the new host name shows and the file
  // has moved to the applied name.
  mv::MachineStatus rebooting = machine_->Status(kNow + absl::Seconds(1));
  EXPECT_EQ(rebooting.stage(), mv::MACHINE_STAGE_REBOOTING);
  EXPECT_FALSE(rebooting.ready());
  EXPECT_EQ(rebooting.hostname(), "node-b");
  EXPECT_EQ(StoredFile(kAppliedConfigFile), staged);
  EXPECT_EQ(StoredFile(kStagedConfigFile), "<missing>");
  EXPECT_EQ(machine_->K3sStatus(kNow + absl::Seconds(1)).phase(),
            cluster::v1alpha1::K3S_PHASE_STARTING);

  // The end is exclusive: at exactly kNow plus 3 seconds the machine is already back.
  mv::MachineStatus back = machine_->Status(kNow + kTransition);
  EXPECT_EQ(back.stage(), mv::MACHINE_STAGE_RUNNING);
  EXPECT_TRUE(back.ready());
}

TEST_F(MachineStateTest, AutoApplyDropsAStagedDocument) {
  mv::ApplyConfigurationResponse response;
  ASSERT_TRUE(
      Apply(Edited("hostname: node-a", "hostname: node-b"), mv::APPLY_MODE_STAGED, response).ok());
  // Had the staged document survived this apply, the reboot below would bring in node-b.
  ASSERT_TRUE(Apply(testing::GeneratedConfigYaml(), mv::APPLY_MODE_AUTO, response).ok());
  ASSERT_TRUE(machine_->Reboot(kNow).ok());
  EXPECT_EQ(machine_->Status(kNow).hostname(), "node-a");
  EXPECT_EQ(StoredFile(kStagedConfigFile), "<missing>");
}

TEST_F(MachineStateTest, ShutdownShowsItsStageForAWhile) {
  ASSERT_TRUE(machine_->Shutdown(kNow).ok());
  EXPECT_EQ(machine_->Status(kNow).stage(), mv::MACHINE_STAGE_SHUTTING_DOWN);
  // No call brings the machine back; the stage follows from the time passed in, with the same
  // exclusive end as a reboot.
  EXPECT_EQ(machine_->Status(kNow + kTransition).stage(), mv::MACHINE_STAGE_RUNNING);
}

TEST_F(MachineStateTest, WatchersWakeTogetherAtAChangeAndAtTheEndOfAReboot) {
  // A transition short enough to wait for on this process's clock.
  MachineState machine(testing::GeneratedConfig(), false, absl::Milliseconds(200), *state_,
                       k3s_log_, log_);
  MachineState::Generation seen = machine.generation();
  // Nothing has changed since `seen`, so the wait runs to its deadline and returns false.
  EXPECT_FALSE(machine.WaitForChange(seen, absl::Now() + absl::Milliseconds(20)));

  // Each thread gets its own copy of `seen`, which WaitForChange updates through a reference. The
  // copy dates from before the reboot, so a thread that starts waiting only after Reboot has run
  // still sees a change and cannot miss it.
  auto wait = [&machine, seen]() mutable {
    return machine.WaitForChange(seen, absl::Now() + absl::Seconds(60));
  };
  std::vector<std::future<bool>> watchers;
  for (int i = 0; i < 2; ++i) watchers.push_back(std::async(std::launch::async, wait));
  ASSERT_TRUE(machine.Reboot(absl::Now()).ok());
  for (std::future<bool>& watcher : watchers) {
    // The 20 seconds here are well below the watchers' own 60, so a result that is ready in time
    // came from a change and not from their deadline.
    ASSERT_EQ(watcher.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(watcher.get());
  }

  // Nothing signals the end of the reboot; the wait ends there all the same.
  seen = machine.generation();
  EXPECT_TRUE(machine.WaitForChange(seen, absl::Now() + absl::Seconds(20)));
  EXPECT_EQ(machine.Status(absl::Now()).stage(), mv::MACHINE_STAGE_RUNNING);

  mv::ApplyConfigurationResponse response;
  ASSERT_TRUE(
      machine.Apply(testing::GeneratedConfigYaml(), mv::APPLY_MODE_STAGED, absl::Now(), response)
          .ok());
  // The apply came before this wait, which returns true all the same because `seen` is older.
  // Staging counts as a change too.
  EXPECT_TRUE(machine.WaitForChange(seen, absl::Now() + absl::Seconds(20)));
  EXPECT_EQ(seen, machine.generation());
}

TEST_F(MachineStateTest, SecurityChangesWarnThatTheyNeedARestart) {
  mv::ApplyConfigurationResponse response;
  const std::string token_line = "clusterToken: ";
  std::string yaml = testing::GeneratedConfigYaml();
  size_t at = yaml.find(token_line);
  ASSERT_NE(at, std::string::npos);
  // Puts one character before the token, whatever its value is, so that the security settings
  // differ while the document stays valid.
  yaml.insert(at + token_line.size(), "x");
  ASSERT_TRUE(Apply(yaml, mv::APPLY_MODE_AUTO, response).ok());
  ASSERT_EQ(response.warnings_size(), 1);
  EXPECT_EQ(response.warnings(0), "security settings take effect when the management API restarts");
}

TEST_F(MachineStateTest, RefusesWhatCannotBeApplied) {
  struct Case {
    std::string yaml;
    mv::ApplyMode mode;
    std::string message;
  };
  // The first case pairs a valid document with an unset mode, so only the mode can be at fault.
  // The host name case is staged to show that a staged document is validated when it arrives, not
  // at the reboot.
  for (const Case& c : std::vector<Case>{
           {testing::GeneratedConfigYaml(), mv::APPLY_MODE_UNSPECIFIED,
            "apply mode must be APPLY_MODE_AUTO or APPLY_MODE_STAGED"},
           {"", mv::APPLY_MODE_AUTO,
            "machine configuration is invalid: machine configuration is empty"},
           {Edited("hostname: node-a", "hostname: bad_host"), mv::APPLY_MODE_STAGED,
            "machine configuration is invalid: machine.hostname: must be a valid DNS hostname"},
           {Edited("kind: MachineConfig", "kind: Other"), mv::APPLY_MODE_AUTO,
            "machine configuration is invalid: kind: must be MachineConfig"}}) {
    mv::ApplyConfigurationResponse response;
    grpc::Status status = Apply(c.yaml, c.mode, response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.message;
    EXPECT_EQ(status.error_message(), c.message);
  }
  // Refusal comes before any writing, and building the machine writes neither file.
  EXPECT_EQ(StoredFile(kAppliedConfigFile), "<missing>");
  EXPECT_EQ(StoredFile(kStagedConfigFile), "<missing>");
}

TEST_F(MachineStateTest, AStorageFailureLeavesTheMachineUnchanged) {
  // Without its directory the document cannot be written. The host name must then stay node-a,
  // which holds only if storing comes before taking the document into use.
  std::filesystem::remove_all(state_->path());
  mv::ApplyConfigurationResponse response;
  grpc::Status status =
      Apply(Edited("hostname: node-a", "hostname: node-b"), mv::APPLY_MODE_AUTO, response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(machine_->Status(kNow).hostname(), "node-a");
}

TEST_F(MachineStateTest, K3sStatusFollowsTheConfiguration) {
  cluster::v1alpha1::K3sStatus ready = machine_->K3sStatus(kNow);
  EXPECT_EQ(ready.phase(), cluster::v1alpha1::K3S_PHASE_READY);
  EXPECT_EQ(ready.version(), "v1.33.3+k3s1");
  EXPECT_TRUE(ready.ready());

  // Edits the parsed configuration and builds a second machine from it, so Apply plays no part.
  machineconfig::MachineConfig disabled = testing::GeneratedConfig();
  disabled.k3s.enabled = false;
  MachineState off(disabled, false, kTransition, *state_, k3s_log_, log_);
  EXPECT_EQ(off.K3sStatus(kNow).phase(), cluster::v1alpha1::K3S_PHASE_DISABLED);
  EXPECT_FALSE(off.K3sStatus(kNow).ready());
}

TEST(Redacted, HidesSecretsAndKeepsTheRest) {
  machineconfig::MachineConfig config = testing::GeneratedConfig();
  machineconfig::MachineConfig redacted = Redacted(config);
  EXPECT_EQ(redacted.security.api.issuing_ca.private_key, "REDACTED");
  EXPECT_EQ(redacted.security.api.cluster_token, "REDACTED");
  // An unset token stays empty instead of becoming "REDACTED", so a reader can tell a hidden value
  // from a missing one.
  EXPECT_EQ(redacted.k3s.token, config.k3s.token.empty() ? "" : "REDACTED");
  // A certificate is public, unlike its key, and is kept.
  EXPECT_EQ(redacted.security.api.issuing_ca.certificate,
            config.security.api.issuing_ca.certificate);
  EXPECT_EQ(redacted.machine, config.machine);
  EXPECT_EQ(redacted.metadata, config.metadata);

  config.security.api.cluster_token.clear();
  EXPECT_EQ(Redacted(config).security.api.cluster_token, "");
}

}  // namespace
}  // namespace nimb::nimbdsim
