// Daemon assembles nimbd-sim: the simulated machine, its logs and host
// figures, the three gRPC services, and one server listening on every
// requested address (TLS on network addresses, plaintext on Unix sockets).
//
// Thread-safety: Start, bound_addresses and Stop are called from one
// thread; the services run on gRPC's threads in between.
#ifndef NIMB_NIMBDSIM_DAEMON_H_
#define NIMB_NIMBDSIM_DAEMON_H_

#include <grpcpp/server.h>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "src/base/error.h"
#include "src/machineconfig/config.h"
#include "src/nimbdsim/call_policy.h"
#include "src/nimbdsim/cluster_service.h"
#include "src/nimbdsim/cpu_sampler.h"
#include "src/nimbdsim/diagnostics_service.h"
#include "src/nimbdsim/host_metrics.h"
#include "src/nimbdsim/kernel_log.h"
#include "src/nimbdsim/log_buffer.h"
#include "src/nimbdsim/logger.h"
#include "src/nimbdsim/machine_service.h"
#include "src/nimbdsim/machine_state.h"
#include "src/nimbdsim/options.h"
#include "src/nimbdsim/server_identity.h"
#include "src/nimbdsim/state_directory.h"

namespace nimb::nimbdsim {

class Daemon {
 public:
  // Serves `config` (already validated) as `options` say; log lines go to
  // `log_fd`.
  static Expected<std::unique_ptr<Daemon>> Start(const Options& options,
                                                 machineconfig::MachineConfig config, int log_fd);
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon();

  // Each listen address as bound, in the order given: a chosen port in
  // place of 0, Unix sockets unchanged.
  const std::vector<std::string>& bound_addresses() const { return bound_addresses_; }
  // 64 hex digits in maintenance mode, else empty.
  const std::string& maintenance_fingerprint() const { return identity_.maintenance_fingerprint; }

  // Stops accepting calls, cancels those still running after a grace
  // period, and removes a temporary state directory.
  void Stop();

 private:
  Daemon(const Options& options, machineconfig::MachineConfig config, StateDirectory state,
         ServerIdentity identity, int log_fd);
  Error Listen(const Options& options);
  void AppendTraffic(std::stop_token stop, int rate);
  void Preload(int lines, absl::Time now);

  // Declared in the order of construction; the server, declared last, stops
  // before anything it serves goes away.
  LogBuffer nimbd_log_;
  LogBuffer k3s_log_;
  Logger log_;
  std::jthread log_traffic_;  // appends simulated entries with --log-rate
  KernelLog kernel_log_;
  LogBuffer simulated_kernel_log_;  // dmesg with --preload-log-lines
  StateDirectory state_;
  ServerIdentity identity_;
  MachineState machine_;
  HostMetrics host_;
  CpuSampler cpu_;
  CallPolicy policy_;
  ServiceEnvironment env_;
  MachineServiceImpl machine_service_;
  ClusterServiceImpl cluster_service_;
  DiagnosticsServiceImpl diagnostics_service_;
  std::vector<std::string> bound_addresses_;
  std::unique_ptr<grpc::Server> server_;
  bool stopped_ = false;
};

}  // namespace nimb::nimbdsim

#endif  // NIMB_NIMBDSIM_DAEMON_H_
