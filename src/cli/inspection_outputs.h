// How the inspecting commands (version --remote, status, metrics, network,
// k3s status) show each machine's answer with -o json and yaml, shared with
// the commands that gather those answers into files of their own (support),
// so that such a file holds exactly what the command would print.
//
// Thread-safety: pure functions.
#ifndef NIMB_CLI_INSPECTION_OUTPUTS_H_
#define NIMB_CLI_INSPECTION_OUTPUTS_H_

#include <optional>
#include <string>

#include "cluster/v1alpha1/cluster.pb.h"
#include "common/v1alpha1/common.pb.h"
#include "machine/v1alpha1/machine.pb.h"
#include "src/base/error.h"
#include "src/output/results_output.h"

namespace nimb::cli {

output::ResultsOutput<machine::v1alpha1::GetVersionResponse> ServerVersionResults();
output::ResultsOutput<machine::v1alpha1::GetStatusResponse> StatusResults();
output::ResultsOutput<machine::v1alpha1::GetMetricsResponse> MetricsResults();
output::ResultsOutput<machine::v1alpha1::GetNetworkStatusResponse> NetworkResults();
output::ResultsOutput<cluster::v1alpha1::GetK3sStatusResponse> K3sStatusResults();

// The document that `version -o json` prints: {"client": build} and, with
// --remote, "servers" (the JSON array of the servers' results) after it.
Expected<std::string> VersionDocument(const common::v1alpha1::VersionInfo& build,
                                      const std::optional<std::string>& servers);

}  // namespace nimb::cli

#endif  // NIMB_CLI_INSPECTION_OUTPUTS_H_
