#include "src/nimbdsim/daemon.h"

#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "src/api/limits.h"
#include "src/base/system_error.h"
#include "src/buildinfo/info.h"
#include "src/nimbdsim/k3s_simulation.h"

namespace nimb::nimbdsim {
namespace {

// Lines kept of the daemon's own and the k3s log: the largest tail a
// request may ask for.
constexpr size_t kKeptLogLines = api::kMaxTailLines;
constexpr absl::Duration kCpuWindow = absl::Seconds(1);
constexpr absl::Duration kShutdownGrace = absl::Seconds(2);
// Room for the largest machine configuration plus the message around it.
constexpr int kMaxReceiveMessageBytes = 2 * static_cast<int>(machineconfig::kMaxMachineConfigSize);

std::string HostPort(const std::string& host, int port) {
  return absl::StrContains(host, ':') ? absl::StrCat("[", host, "]:", port)
                                      : absl::StrCat(host, ":", port);
}

// gRPC says only that an address could not be bound, not why. Binding it
// once more as gRPC does (SO_REUSEADDR, no SO_REUSEPORT) recovers the
// reason: the errno of the first address that fails, or 0.
int BindFailure(const ListenAddress& address) {
  const std::string port = address.grpc_address.substr(address.grpc_address.rfind(':') + 1);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found) != 0) return 0;
  int failure = 0;
  for (addrinfo* ai = found; ai != nullptr && failure == 0; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) failure = errno;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return failure;
}

Error ListenFailure(const ListenAddress& address) {
  const int failure = address.unix_socket ? 0 : BindFailure(address);
  if (failure != 0) return PathError("listen", address.grpc_address, failure);
  return Error::New(absl::StrCat("cannot listen on ", address.grpc_address));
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
      simulated_kernel_log_(kKeptLogLines),
      state_(std::move(state)),
      identity_(std::move(identity)),
      machine_(std::move(config), options.maintenance, options.reboot_time, state_, k3s_log_, log_,
               options.fail_after_reboot, options.reboot_after_apply, options.node_suffix),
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
           .kernel_log = options.preload_log_lines > 0
                             ? static_cast<LogSource&>(simulated_kernel_log_)
                             : static_cast<LogSource&>(kernel_log_)},
      machine_service_(env_),
      cluster_service_(env_),
      diagnostics_service_(env_) {
  // The build values were checked when the build made them; a daemon
  // without them still serves, reporting empty ones.
  if (auto version = buildinfo::Injected()) {
    env_.version = *version;
  }
  Preload(options.preload_log_lines, absl::Now());
  AppendK3sStart(k3s_log_, machine_.Config(), absl::Now());
  if (options.log_rate > 0) {
    log_traffic_ = std::jthread(
        [this, rate = options.log_rate](std::stop_token stop) { AppendTraffic(stop, rate); });
  }
}

// Keeps the count of entries at `rate` times the time elapsed, appending
// what is due every few milliseconds, so that the rate holds however long
// an append takes.
void Daemon::AppendTraffic(std::stop_token stop, int rate) {
  constexpr absl::Duration kTick = absl::Milliseconds(10);
  const absl::Time start = absl::Now();
  std::mutex mu;
  std::condition_variable_any stopped;
  int64_t appended = 0;
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    stopped.wait_for(lock, stop, absl::ToChronoNanoseconds(kTick), [] { return false; });
    const absl::Time now = absl::Now();
    const int64_t due = static_cast<int64_t>(absl::ToDoubleSeconds(now - start) * rate);
    for (; appended < due; ++appended) {
      nimbd_log_.Append(LogRecord{.time = now, .text = absl::StrCat("simulated entry ", appended)});
    }
  }
}

// Lines of a typical length, a millisecond apart and ending now, so that a
// large log can be tried without waiting for one to build up.
void Daemon::Preload(int lines, absl::Time now) {
  for (int i = 0; i < lines; ++i) {
    const absl::Time time = now - absl::Milliseconds(lines - i);
    const std::string text = absl::StrCat("preloaded entry ", i + 1, " of ", lines,
                                          ": simulated activity to fill the log");
    nimbd_log_.Append(LogRecord{.time = time, .text = absl::StrCat("level=info ", text)});
    k3s_log_.Append(LogRecord{.time = time, .text = absl::StrCat("I0101 k3s ", text)});
    simulated_kernel_log_.Append(LogRecord{
        .time = time,
        .text =
            absl::StrFormat("[%12.6f] %s", absl::ToDoubleSeconds(absl::Milliseconds(i)), text)});
  }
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
  // A port that another process already serves must fail here rather than
  // be shared with it, the kernel splitting the connections between both.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // The log streams are the only synchronous handlers; a small pool serves
  // them.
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
    return failed == ports.end() ? Error::New("cannot listen on the given addresses")
                                 : ListenFailure(options.listen[failed - ports.begin()]);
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
  log_traffic_.request_stop();
  machine_.EndWatches();
  if (server_ != nullptr) {
    server_->Shutdown(absl::ToChronoTime(absl::Now() + kShutdownGrace));
    server_->Wait();
  }
  log_.Info("stopped");
  state_.RemoveTemporary();
}

}  // namespace nimb::nimbdsim
