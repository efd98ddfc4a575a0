// The simulated k3s server of a machine: no k3s process runs, but its
// status follows the machine configuration (disabled, or ready with the
// configured version) and its log holds the lines a starting server writes.
//
// Thread-safety: pure functions; the log buffer guards itself.
#ifndef NIMB_NIMBDSIM_K3S_SIMULATION_H_
#define NIMB_NIMBDSIM_K3S_SIMULATION_H_

#include "absl/time/time.h"
#include "cluster/v1alpha1/cluster.pb.h"
#include "src/machineconfig/config.h"
#include "src/nimbdsim/log_buffer.h"

namespace nimb::nimbdsim {

// DISABLED when k3s is off; otherwise READY with the configured version, or
// STARTING (not ready) while the machine restarts.
cluster::v1alpha1::K3sStatus K3sStatusFor(const machineconfig::K3s& k3s, bool restarting,
                                          absl::Time now);

// Appends the lines of a server start with this configuration; nothing when
// k3s is disabled.
void AppendK3sStart(LogBuffer& log, const machineconfig::MachineConfig& config, absl::Time now);

}  // namespace nimb::nimbdsim

#endif  // NIMB_NIMBDSIM_K3S_SIMULATION_H_
