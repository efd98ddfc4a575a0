// The daemon in-process, called through real gRPC stubs over a Unix socket:
// the operations nimbctl does not use, the call policy, and start-up
// failures.
#include "src/nimbdsim/daemon.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "cluster/v1alpha1/cluster.grpc.pb.h"
#include "diagnostics/v1alpha1/diagnostics.grpc.pb.h"
#include "machine/v1alpha1/machine.grpc.pb.h"
#include "src/base/file_system.h"
#include "src/base/replace_file.h"
#include "src/testing/machine_config.h"

namespace nimb::nimbdsim {
namespace {

namespace mv = ::machine::v1alpha1;
namespace cv = ::cluster::v1alpha1;
namespace dv = ::diagnostics::v1alpha1;

// Each test gets its own temporary directory, which holds both the API socket and the daemon's
// state. A test first adjusts options_, then calls Start, which launches the daemon and creates
// the stubs. Until then the stubs are null and no call can be made.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Expected<StateDirectory> dir = StateDirectory::CreateTemporary();
    ASSERT_TRUE(dir);
    dir_ = dir->path();
    socket_ = absl::StrCat("unix://", dir_, "/api.sock");
    options_.listen = {*ParseListenAddress(socket_)};
    // Naming a state directory here, instead of leaving the daemon to choose one, lets a test
    // start a second daemon on the state the first one left.
    options_.state_dir = dir_ + "/state";
  }
  void TearDown() override {
    // The daemon goes first because it still logs to devnull_ and uses the socket and state files
    // under dir_ until it is destroyed.
    daemon_.reset();
    ::close(devnull_);
    std::filesystem::remove_all(dir_);
  }

  // Can be called again after daemon_.reset(). The channel and all three stubs are then replaced,
  // so later calls go to the new daemon.
  void Start(machineconfig::MachineConfig config = testing::GeneratedConfig()) {
    Expected<std::unique_ptr<Daemon>> daemon = Daemon::Start(options_, std::move(config), devnull_);
    ASSERT_TRUE(daemon) << daemon.error().message();
    daemon_ = std::move(*daemon);
    // Creating the channel does not connect. The connection is made on the first call, by which
    // time Start has returned a listening daemon.
    channel_ = grpc::CreateChannel(socket_, grpc::InsecureChannelCredentials());
    machine_ = mv::MachineService::NewStub(channel_);
    cluster_ = cv::ClusterService::NewStub(channel_);
    diagnostics_ = dv::DiagnosticsService::NewStub(channel_);
  }

  // A ClientContext serves a single call and can be neither copied nor moved, so each call gets a
  // fresh one on the heap. Passed as Deadline(...).get(), the temporary lives until the end of the
  // full expression, which covers a blocking unary call. A stream needs the context kept in a
  // variable that outlives its reader.
  static std::unique_ptr<grpc::ClientContext> Deadline(absl::Duration timeout) {
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(absl::ToChronoTime(absl::Now() + timeout));
    return context;
  }

  // Asks for the tail without follow, so the server ends the stream itself and Read then returns
  // false. The outcome of the call is known only from Finish, so a refused request shows up as an
  // empty result plus an error in `status`.
  std::vector<std::string> ReadLogs(dv::LogSource source, uint32_t tail, grpc::Status& status) {
    auto context = Deadline(absl::Seconds(10));
    dv::LogsRequest request;
    request.set_source(source);
    request.set_tail_lines(tail);
    auto reader = diagnostics_->Logs(context.get(), request);
    std::vector<std::string> lines;
    dv::LogsResponse response;
    while (reader->Read(&response)) lines.push_back(response.entry().data());
    status = reader->Finish();
    return lines;
  }

  std::string dir_;
  std::string socket_;
  Options options_;
  // Opened anew for each test, since GoogleTest builds a new fixture object per test, and closed
  // in TearDown.
  int devnull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::unique_ptr<Daemon> daemon_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<mv::MachineService::Stub> machine_;
  std::unique_ptr<cv::ClusterService::Stub> cluster_;
  std::unique_ptr<dv::DiagnosticsService::Stub> diagnostics_;
};

TEST_F(DaemonTest, ConfigurationIsReadBackWithoutSecrets) {
  const machineconfig::MachineConfig config = testing::GeneratedConfig();
  Start(config);
  mv::GetConfigurationResponse response;
  ASSERT_TRUE(machine_->GetConfiguration(Deadline(absl::Seconds(10)).get(), {}, &response).ok());
  EXPECT_TRUE(response.redacted());
  // `config` is a copy of what the daemon was given, so these searches look for the very secrets
  // it holds.
  EXPECT_EQ(response.yaml().find(config.security.api.issuing_ca.private_key), std::string::npos);
  EXPECT_EQ(response.yaml().find(config.security.api.cluster_token), std::string::npos);
  // The redacted text must still load as a configuration, with the placeholder standing where the
  // token was.
  Expected<machineconfig::MachineConfig> read_back = machineconfig::Load(response.yaml());
  ASSERT_TRUE(read_back) << read_back.error().message();
  EXPECT_EQ(read_back->machine, config.machine);
  EXPECT_EQ(read_back->security.api.cluster_token, "REDACTED");
}

// A restart is not a reboot into the configuration the daemon was started
// with: what was applied through the API stays in use, under the node name
// the fleet gave the machine.
TEST_F(DaemonTest, AnAppliedConfigurationSurvivesARestart) {
  // Runs once without a suffix and once with "-2". The expected host name is node-b both times,
  // while the expected node ID is node-a, then node-a-2.
  for (const std::string suffix : {"", "-2"}) {
    SCOPED_TRACE(suffix);
    daemon_.reset();
    // Without this the second round would start on the configuration applied in the first. The
    // daemon is destroyed beforehand so that nothing is using the directory.
    std::filesystem::remove_all(options_.state_dir);
    options_.node_suffix = suffix;
    machineconfig::MachineConfig started_with = testing::GeneratedConfig();
    // The suffix goes only into the configuration the daemon starts with. The YAML submitted below
    // is generated afresh and does not carry it.
    started_with.metadata.name += suffix;
    Start(started_with);
    std::string renamed = testing::GeneratedConfigYaml();
    // 16 is the length of "hostname: node-a". If the text were not found, replace would throw
    // std::out_of_range instead of quietly submitting an unchanged configuration.
    renamed.replace(renamed.find("hostname: node-a"), 16, "hostname: node-b");
    mv::ApplyConfigurationRequest request;
    request.set_yaml(renamed);
    request.set_mode(mv::APPLY_MODE_AUTO);
    mv::ApplyConfigurationResponse applied;
    ASSERT_TRUE(
        machine_->ApplyConfiguration(Deadline(absl::Seconds(10)).get(), request, &applied).ok());

    // The old daemon must be gone before the new one takes over the same socket path and state
    // directory. `started_with` does not contain node-b, so that name can only come from the saved
    // state.
    daemon_.reset();
    Start(started_with);
    mv::GetStatusResponse status;
    ASSERT_TRUE(machine_->GetStatus(Deadline(absl::Seconds(10)).get(), {}, &status).ok());
    EXPECT_EQ(status.status().hostname(), "node-b");
    EXPECT_EQ(status.status().node_id(), "node-a" + suffix);
  }
}

TEST_F(DaemonTest, AnUnreadableAppliedConfigurationFailsTheStart) {
  // No daemon has run yet, so the directory has to be made here. The returned error converts to
  // true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(MakeDirectories(options_.state_dir));
  // The sequence opened by "[" is never closed, which makes the file invalid YAML.
  ASSERT_FALSE(ReplaceFile(options_.state_dir + "/machine.yaml", "kind: [\n"));
  Expected<std::unique_ptr<Daemon>> daemon =
      Daemon::Start(options_, testing::GeneratedConfig(), devnull_);
  ASSERT_FALSE(daemon);
  // Only the prefix is compared; the parser's own description of the problem follows it.
  EXPECT_TRUE(daemon.error().message().starts_with("load applied configuration " +
                                                   options_.state_dir + "/machine.yaml: "))
      << daemon.error().message();
}

TEST_F(DaemonTest, ValidateConfigurationReportsEveryViolation) {
  Start();
  mv::ValidateConfigurationRequest request;
  mv::ValidateConfigurationResponse valid;
  request.set_yaml(testing::GeneratedConfigYaml());
  ASSERT_TRUE(
      machine_->ValidateConfiguration(Deadline(absl::Seconds(10)).get(), request, &valid).ok());
  EXPECT_EQ(valid.violations_size(), 0);

  std::string yaml = testing::GeneratedConfigYaml();
  // An underscore is not allowed in a DNS host name. The replaced lengths, 16 here and 19 below,
  // are those of the searched strings.
  yaml.replace(yaml.find("hostname: node-a"), 16, "hostname: bad_host");
  yaml.replace(yaml.find("kind: MachineConfig"), 19, "kind: Other");
  request.set_yaml(yaml);
  mv::ValidateConfigurationResponse invalid;
  ASSERT_TRUE(
      machine_->ValidateConfiguration(Deadline(absl::Seconds(10)).get(), request, &invalid).ok());
  // Violations are returned in an answer with status OK, and both appear in one reply. "kind"
  // comes first although the host name was spoiled first, so the order does not follow these
  // edits.
  ASSERT_EQ(invalid.violations_size(), 2);
  EXPECT_EQ(invalid.violations(0).field(), "kind");
  EXPECT_EQ(invalid.violations(1).field(), "machine.hostname");
  EXPECT_EQ(invalid.violations(1).description(), "must be a valid DNS hostname");

  // An empty document is refused as a failed call, not reported as a violation.
  request.set_yaml("");
  grpc::Status empty =
      machine_->ValidateConfiguration(Deadline(absl::Seconds(10)).get(), request, &invalid);
  EXPECT_EQ(empty.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(empty.error_message(),
            "machine configuration is invalid: machine configuration is empty");
}

TEST_F(DaemonTest, OnlyTheOwnerMayUseAUnixSocket) {
  Start();
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/api.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask 077 keeps the permission bits of group and others. Mode 0600 gives 0 and passes,
  // while 0660 would give 060 and fail.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(DaemonTest, NetworkStatusListsTheHostsInterfaces) {
  Start();
  mv::GetNetworkStatusResponse response;
  ASSERT_TRUE(machine_->GetNetworkStatus(Deadline(absl::Seconds(10)).get(), {}, &response).ok());
  // The number of interfaces depends on the machine running the test, so only its being above zero
  // is checked.
  EXPECT_GT(response.status().interfaces_size(), 0);
}

TEST_F(DaemonTest, WatchStatusSendsTheStatusAndItsChanges) {
  Start();
  auto context = Deadline(absl::Seconds(10));
  auto watch = machine_->WatchStatus(context.get(), {});
  mv::WatchStatusResponse update;
  // The first message is the current status, sent without any change. Reading it before the reboot
  // proves that the watch is running and will see the change.
  ASSERT_TRUE(watch->Read(&update));
  EXPECT_EQ(update.status().stage(), mv::MACHINE_STAGE_RUNNING);

  mv::RebootResponse reboot;
  ASSERT_TRUE(machine_->Reboot(Deadline(absl::Seconds(10)).get(), {}, &reboot).ok());
  EXPECT_TRUE(reboot.accepted());
  ASSERT_TRUE(watch->Read(&update));
  EXPECT_EQ(update.status().stage(), mv::MACHINE_STAGE_REBOOTING);
  context->TryCancel();
  // Updates sent before the cancellation took effect may still be queued, so they are read off
  // until Read returns false and Finish can report the final status.
  while (watch->Read(&update)) {
  }
  EXPECT_EQ(watch->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(DaemonTest, EveryWatchSeesARebootAndTheReturn) {
  Start();
  // Declared before the readers so that the contexts are destroyed after them.
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<mv::WatchStatusResponse>>> watches;
  mv::WatchStatusResponse update;
  for (int i = 0; i < 2; ++i) {
    contexts.push_back(Deadline(absl::Seconds(20)));
    watches.push_back(machine_->WatchStatus(contexts.back().get(), {}));
    ASSERT_TRUE(watches.back()->Read(&update));
    EXPECT_EQ(update.status().stage(), mv::MACHINE_STAGE_RUNNING);
  }
  mv::RebootResponse reboot;
  ASSERT_TRUE(machine_->Reboot(Deadline(absl::Seconds(10)).get(), {}, &reboot).ok());
  // Each stream must deliver RUNNING, REBOOTING and RUNNING in that order. Both watches are
  // checked for one stage before either is read for the next.
  for (auto& watch : watches) {
    ASSERT_TRUE(watch->Read(&update));
    EXPECT_EQ(update.status().stage(), mv::MACHINE_STAGE_REBOOTING);
    EXPECT_FALSE(update.status().ready());
  }
  for (auto& watch : watches) {
    ASSERT_TRUE(watch->Read(&update));
    EXPECT_EQ(update.status().stage(), mv::MACHINE_STAGE_RUNNING);
    EXPECT_TRUE(update.status().ready());
  }
  // Without the cancellation the loops below would block until the 20-second deadline.
  for (auto& context : contexts) context->TryCancel();
  for (auto& watch : watches) {
    while (watch->Read(&update)) {
    }
    watch->Finish();
  }
}

TEST_F(DaemonTest, StoppingEndsOpenWatches) {
  Start();
  auto context = Deadline(absl::Seconds(20));
  auto watch = machine_->WatchStatus(context.get(), {});
  mv::WatchStatusResponse update;
  ASSERT_TRUE(watch->Read(&update));
  daemon_->Stop();
  while (watch->Read(&update)) {
  }
  grpc::Status status = watch->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  // This text shows that the handler ended the stream with its own status; a call merely cut off
  // by the server would not carry it.
  EXPECT_EQ(status.error_message(), "the daemon is stopping");
}

TEST_F(DaemonTest, LatencyDelaysAnswersWithoutSerialisingThem) {
  constexpr absl::Duration kLatency = absl::Milliseconds(300);
  constexpr int kCalls = 40;
  options_.latency = kLatency;
  Start();

  // A deadline of 100 ms runs out well before the 300 ms latency, so the delay must come before
  // the answer.
  mv::GetVersionResponse response;
  EXPECT_EQ(
      machine_->GetVersion(Deadline(absl::Milliseconds(100)).get(), {}, &response).error_code(),
      grpc::StatusCode::DEADLINE_EXCEEDED);

  const absl::Time start = absl::Now();
  std::vector<std::future<grpc::Status>> calls;
  for (int i = 0; i < kCalls; ++i) {
    // std::launch::async gives each blocking call its own thread, and each has its own answer and
    // context, so the calls share only the stub.
    calls.push_back(std::async(std::launch::async, [this] {
      mv::GetVersionResponse answer;
      return machine_->GetVersion(Deadline(absl::Seconds(20)).get(), {}, &answer);
    }));
  }
  for (auto& call : calls) EXPECT_TRUE(call.get().ok());
  const absl::Duration elapsed = absl::Now() - start;
  // No answer may come before the latency has passed. One after the other the 40 calls would take
  // 12 s; the upper bound below is 300 ms * 10 = 3 s, which leaves room for a slow machine.
  EXPECT_GE(elapsed, kLatency);
  // One after the other they would take kCalls times as long.
  EXPECT_LT(elapsed, kLatency * (kCalls / 4));
}

TEST_F(DaemonTest, InjectedFailuresReplaceTheAnswer) {
  // The numbers are gRPC status codes: 14 is UNAVAILABLE, 9 FAILED_PRECONDITION and 8
  // RESOURCE_EXHAUSTED. The three methods cover a unary call and both kinds of stream.
  options_.failures = {{"GetStatus", 14}, {"Logs", 9}, {"WatchStatus", 8}};
  Start();
  mv::GetStatusResponse status;
  grpc::Status failed = machine_->GetStatus(Deadline(absl::Seconds(10)).get(), {}, &status);
  EXPECT_EQ(failed.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(failed.error_message(), "injected failure of GetStatus");

  // A method that is not listed still answers normally.
  mv::GetVersionResponse version;
  EXPECT_TRUE(machine_->GetVersion(Deadline(absl::Seconds(10)).get(), {}, &version).ok());

  grpc::Status logs;
  EXPECT_TRUE(ReadLogs(dv::LOG_SOURCE_NIMBD, 10, logs).empty());
  EXPECT_EQ(logs.error_code(), grpc::StatusCode::FAILED_PRECONDITION);

  auto context = Deadline(absl::Seconds(10));
  auto watch = machine_->WatchStatus(context.get(), {});
  mv::WatchStatusResponse update;
  // A stream that fails at once yields no message, and its code arrives through Finish.
  EXPECT_FALSE(watch->Read(&update));
  EXPECT_EQ(watch->Finish().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

TEST_F(DaemonTest, WithoutK3sThereIsNoK3sLogOrKubeconfig) {
  machineconfig::MachineConfig config = testing::GeneratedConfig();
  config.k3s.enabled = false;
  Start(config);
  cv::GetK3sStatusResponse k3s;
  // Asking for the status still succeeds and reports the disabled phase; only the kubeconfig and
  // the log are refused.
  ASSERT_TRUE(cluster_->GetK3sStatus(Deadline(absl::Seconds(10)).get(), {}, &k3s).ok());
  EXPECT_EQ(k3s.status().phase(), cv::K3S_PHASE_DISABLED);

  cv::GetKubeconfigResponse kubeconfig;
  EXPECT_EQ(
      cluster_->GetKubeconfig(Deadline(absl::Seconds(10)).get(), {}, &kubeconfig).error_code(),
      grpc::StatusCode::FAILED_PRECONDITION);
  grpc::Status logs;
  ReadLogs(dv::LOG_SOURCE_K3S, 10, logs);
  EXPECT_EQ(logs.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  // An unspecified source is a malformed request, hence a different code from that of a source
  // that is merely unavailable.
  ReadLogs(dv::LOG_SOURCE_UNSPECIFIED, 10, logs);
  EXPECT_EQ(logs.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
}

TEST_F(DaemonTest, TailOfZeroLinesSendsNothing) {
  Start();
  grpc::Status logs;
  EXPECT_TRUE(ReadLogs(dv::LOG_SOURCE_K3S, 0, logs).empty());
  EXPECT_TRUE(logs.ok());
  // Shows that the log does hold lines, so the empty result above came from the zero and not from
  // an empty log.
  EXPECT_EQ(ReadLogs(dv::LOG_SOURCE_K3S, 2, logs).size(), 2u);
}

TEST_F(DaemonTest, MaintenanceStatusOffersTheFingerprint) {
  options_.maintenance = true;
  Start();
  mv::GetStatusResponse response;
  ASSERT_TRUE(machine_->GetStatus(Deadline(absl::Seconds(10)).get(), {}, &response).ok());
  EXPECT_EQ(response.status().stage(), mv::MACHINE_STAGE_MAINTENANCE);
  EXPECT_EQ(response.capabilities().maintenance_fingerprint(), daemon_->maintenance_fingerprint());
  // Rules out that the two values matched above only because both were empty.
  EXPECT_EQ(daemon_->maintenance_fingerprint().size(), 64u);
}

TEST_F(DaemonTest, MaintenanceModeHandsOutNoKubeconfig) {
  options_.maintenance = true;
  Start();
  cv::GetKubeconfigResponse response;
  grpc::Status status = cluster_->GetKubeconfig(Deadline(absl::Seconds(10)).get(), {}, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  // A disabled k3s is refused with the same code, so the message is what shows that maintenance
  // mode was the reason.
  EXPECT_EQ(status.error_message(), "kubeconfig is not available in maintenance mode");
  EXPECT_TRUE(response.kubeconfig().empty());
}

TEST_F(DaemonTest, APortInUseFailsTheStart) {
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back into `address`.
  sockaddr_in address{
      .sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t size = sizeof address;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size);
  const std::string busy = absl::StrCat("127.0.0.1:", ntohs(address.sin_port));
  // The first address can be bound and the second cannot. One usable address must not be enough
  // for a start, and the error must name the busy one.
  options_.listen = {*ParseListenAddress("127.0.0.1:0"), *ParseListenAddress(busy)};

  // The listener stays open during this call to keep the port taken, and is closed before the
  // assertions, which may return early.
  Expected<std::unique_ptr<Daemon>> daemon =
      Daemon::Start(options_, testing::GeneratedConfig(), devnull_);
  ::close(taken);
  ASSERT_FALSE(daemon);
  EXPECT_EQ(daemon.error().message(), "listen " + busy + ": address already in use");
}

}  // namespace
}  // namespace nimb::nimbdsim
