// ServiceEnvironment is what the daemon's gRPC services share: the
// simulated machine, the host's figures, the call policy, the daemon's
// build version and the logs. The daemon owns every part and keeps them
// alive while the services run.
//
// Thread-safety: every part guards itself; the record is not changed after
// the services start.
#ifndef NIMB_NIMBDSIM_SERVICE_ENVIRONMENT_H_
#define NIMB_NIMBDSIM_SERVICE_ENVIRONMENT_H_

#include <string>

#include "common/v1alpha1/common.pb.h"
#include "src/nimbdsim/call_policy.h"
#include "src/nimbdsim/cpu_sampler.h"
#include "src/nimbdsim/host_metrics.h"
#include "src/nimbdsim/log_source.h"
#include "src/nimbdsim/machine_state.h"

namespace nimb::nimbdsim {

struct ServiceEnvironment {
  MachineState& machine;
  const HostMetrics& host;
  CpuSampler& cpu;
  const CallPolicy& policy;
  common::v1alpha1::VersionInfo version;
  std::string maintenance_fingerprint;  // empty in operational mode
  LogSource& nimbd_log;
  LogSource& k3s_log;
  LogSource& kernel_log;
};

}  // namespace nimb::nimbdsim

#endif  // NIMB_NIMBDSIM_SERVICE_ENVIRONMENT_H_
