#include "src/nimbdsim/daemon.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "src/buildinfo/info.h"
#include "src/nimbdsim/k3s_simulation.h"

namespace nimb::nimbdsim {
namespace {

// Lines kept of the daemon's own and the k3s log.
constexpr size_t kKeptLogLines = 10000;
constexpr absl::Duration kCpuWindow = absl::Seconds(1);
constexpr absl::Duration kShutdownGrace = absl::Seconds(2);
// Room for the largest machine configuration plus the message around it.
constexpr int kMaxReceiveMessageBytes = 2 * static_cast<int>(machineconfig::kMaxMachineConfigSize);

std::string HostPort(const std::string& host, int port) {
  return absl::StrContains(host, ':') ? absl::StrCat("[", host, "]:", port)
                                      : absl::StrCat(host, ":", port);
}

}  // namespace

Expected<std::unique_ptr<Daemon>> Daemon::Start(const Options& options,
                                                machineconfig::MachineConfig config, int log_fd) {
  Expected<StateDirectory> state = options.state_dir.empty()
                                       ? StateDirectory::CreateTemporary()
                                       : StateDirectory::Open(options.state_dir);
  if (!state) return Unexpected(state.error());
  Expected<ServerIdentity> identity =
      MakeServerIdentity(config, options.maintenance, options.listen, absl::Now());
  if (!identity) {
    state->RemoveTemporary();
    return Unexpected(identity.error());
  }
  std::unique_ptr<Daemon> daemon(
      new Daemon(options, std::move(config), std::move(*state), std::move(*identity), log_fd));
  if (Error err = daemon->Listen(options)) {
    daemon->state_.RemoveTemporary();
    daemon->stopped_ = true;
    return Unexpected(err);
  }
  return daemon;
}

Daemon::Daemon(const Options& options, machineconfig::MachineConfig config, StateDirectory state,
               ServerIdentity identity, int log_fd)
    : nimbd_log_(kKeptLogLines),
      k3s_log_(kKeptLogLines),
      log_(log_fd, nimbd_log_),
      state_(std::move(state)),
      identity_(std::move(identity)),
      machine_(std::move(config), options.maintenance, options.reboot_time, state_, k3s_log_, log_,
               options.fail_after_reboot),
      cpu_([this] { return host_.ReadCpuTimes(); }, kCpuWindow),
      policy_(options.latency, options.failures, log_,
              options.down_while_rebooting
                  ? std::function<bool()>([this] { return machine_.Rebooting(absl::Now()); })
                  : nullptr),
      env_{.machine = machine_,
           .host = host_,
           .cpu = cpu_,
           .policy = policy_,
           .version = {},
           .maintenance_fingerprint = identity_.maintenance_fingerprint,
           .nimbd_log = nimbd_log_,
           .k3s_log = k3s_log_,
           .kernel_log = kernel_log_},
      machine_service_(env_),
      cluster_service_(env_),
      diagnostics_service_(env_) {
  // The build values were checked when the build made them; a daemon
  // without them still serves, reporting empty ones.
  if (auto version = buildinfo::Injected()) {
    env_.version = *version;
  }
  AppendK3sStart(k3s_log_, machine_.Config(), absl::Now());
}

Daemon::~Daemon() { Stop(); }

Error Daemon::Listen(const Options& options) {
  grpc::ServerBuilder builder;
  std::vector<int> ports(options.listen.size(), 0);
  for (size_t i = 0; i < options.listen.size(); ++i) {
    const ListenAddress& address = options.listen[i];
    builder.AddListeningPort(
        address.grpc_address,
        address.unix_socket ? grpc::InsecureServerCredentials() : identity_.credentials, &ports[i]);
  }
  builder.RegisterService(&machine_service_);
  builder.RegisterService(&cluster_service_);
  builder.RegisterService(&diagnostics_service_);
  builder.SetMaxReceiveMessageSize(kMaxReceiveMessageBytes);
  // Streams are the only synchronous handlers; a small pool serves them.
  builder.SetSyncServerOption(grpc::ServerBuilder::NUM_CQS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::MIN_POLLERS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::MAX_POLLERS, 2);
  // Unix sockets carry no TLS, so only the daemon's user may connect to
  // them: they are created without group and other permissions.
  const mode_t umask_before = ::umask(077);
  server_ = builder.BuildAndStart();
  ::umask(umask_before);

  // gRPC binds the addresses in order and gives up at the first that
  // fails; its port stays 0 (later ones stay 0 too, untried).
  auto failed = std::find(ports.begin(), ports.end(), 0);
  if (server_ == nullptr || failed != ports.end()) {
    if (server_ != nullptr) server_->Shutdown();
    return Error::New(failed == ports.end()
                          ? std::string("cannot listen on the given addresses")
                          : absl::StrCat("cannot listen on ",
                                         options.listen[failed - ports.begin()].grpc_address));
  }
  for (size_t i = 0; i < options.listen.size(); ++i) {
    const ListenAddress& address = options.listen[i];
    bound_addresses_.push_back(address.unix_socket ? address.grpc_address
                                                   : HostPort(address.host, ports[i]));
  }
  const machineconfig::MachineConfig config = machine_.Config();
  log_.Info(absl::StrCat("nimbd-sim ", buildinfo::String(&env_.version), " serving node ",
                         config.metadata.name, " of cluster ", config.metadata.cluster, " in ",
                         options.maintenance ? "maintenance" : "operational", " mode on ",
                         bound_addresses_.size(), " address(es); state directory ", state_.path()));
  return Error();
}

void Daemon::Stop() {
  if (stopped_) return;
  stopped_ = true;
  log_.Info("stopping");
  machine_.EndWatches();
  if (server_ != nullptr) {
    server_->Shutdown(absl::ToChronoTime(absl::Now() + kShutdownGrace));
    server_->Wait();
  }
  log_.Info("stopped");
  state_.RemoveTemporary();
}

}  // namespace nimb::nimbdsim
