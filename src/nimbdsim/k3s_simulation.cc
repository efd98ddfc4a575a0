/*
 * Derives a k3s status and the log lines of a server start from the machine configuration. The
 * caller supplies the time instead of a clock being read here, and both functions settle the
 * disabled case first.
 */
#include "src/nimbdsim/k3s_simulation.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "google/protobuf/util/time_util.h"

namespace nimb::nimbdsim {
namespace {

google::protobuf::Timestamp ToTimestamp(absl::Time time) {
  return google::protobuf::util::TimeUtil::NanosecondsToTimestamp(absl::ToUnixNanos(time));
}

}  // namespace

cluster::v1alpha1::K3sStatus K3sStatusFor(const machineconfig::K3s& k3s, bool restarting,
                                          absl::Time now) {
  cluster::v1alpha1::K3sStatus status;
  *status.mutable_observed_at() = ToTimestamp(now);
  // A disabled status has a time and a phase but no version, and ready keeps its default of false;
  // `restarting` has no effect.
  if (!k3s.enabled) {
    status.set_phase(cluster::v1alpha1::K3S_PHASE_DISABLED);
    return status;
  }
  status.set_version(k3s.version);
  status.set_phase(restarting ? cluster::v1alpha1::K3S_PHASE_STARTING
                              : cluster::v1alpha1::K3S_PHASE_READY);
  // Follows the same flag as the phase, so the two cannot contradict each other.
  status.set_ready(!restarting);
  return status;
}

void AppendK3sStart(LogBuffer& log, const machineconfig::MachineConfig& config, absl::Time now) {
  const machineconfig::K3s& k3s = config.k3s;
  if (!k3s.enabled) return;
  // Each record gets the same `now`, so only the order of the calls tells the sequence of the
  // start.
  auto line = [&](std::string message) {
    log.Append(LogRecord{.time = now, .text = absl::StrCat("level=info msg=\"", message, "\"")});
  };
  line(absl::StrCat("Starting k3s ", k3s.version));
  line(absl::StrCat("Install mode: ", k3s.install_mode.value));
  line(absl::StrCat("Cluster ", config.metadata.cluster, ": single-node server on ",
                    config.machine.hostname));
  line("Running kube-apiserver on https://0.0.0.0:6443");
  line(absl::StrCat("Node ", config.metadata.name, " is ready"));
}

}  // namespace nimb::nimbdsim
