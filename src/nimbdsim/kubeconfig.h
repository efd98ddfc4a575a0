// A temporary kubeconfig for a machine's k3s server: the server at
// https://<hostname>:6443, the issuing CA as the trusted authority, and a
// fresh admin client certificate from that CA that expires soon. CA,
// certificate and key are embedded base64-encoded, as kubeconfigs carry
// them.
//
// Thread-safety: pure function.
#ifndef NIMB_NIMBDSIM_KUBECONFIG_H_
#define NIMB_NIMBDSIM_KUBECONFIG_H_

#include <string>

#include "absl/time/time.h"
#include "src/base/error.h"
#include "src/machineconfig/config.h"

namespace nimb::nimbdsim {

inline constexpr absl::Duration kKubeconfigLifetime = absl::Hours(1);

Expected<std::string> BuildKubeconfig(const machineconfig::MachineConfig& config, absl::Time now);

}  // namespace nimb::nimbdsim

#endif  // NIMB_NIMBDSIM_KUBECONFIG_H_
