// k3s status: the phase, version and readiness of every machine's k3s.
#include "absl/strings/str_cat.h"
#include "cluster/v1alpha1/cluster.pb.h"
#include "src/cli/command_families.h"
#include "src/cli/inspection_outputs.h"
#include "src/cli/status.h"
#include "src/client/methods.h"
#include "src/output/cells.h"
#include "src/output/results_output.h"
#include "src/runner/fan_out_table.h"

namespace nimb::cli {

namespace cv = cluster::v1alpha1;

// Prints one tab-separated row per result under a fixed header, with cells in the header's order,
// so a new column has to be added in both places.
Error WriteK3sStatusResults(std::ostream& out,
                            const std::vector<client::TargetResult<cv::K3sStatus>>& results) {
  return output::WriteResultsTable(
      out, "TARGET\tPHASE\tVERSION\tREADY\tCONDITIONS\n", results, [](const auto& result) {
        const cv::K3sStatus& s = result.value;
        // Target and version are free text and go through PrintableCell. The phase is passed as
        // name and number because protobuf gives an empty name for a value this build does not
        // know.
        return absl::StrCat(output::PrintableCell(result.target), "\t",
                            output::EnumCell(cv::K3sPhase_Name(s.phase()), s.phase(), "K3S_PHASE_"),
                            "\t", output::PrintableCell(s.version()), "\t",
                            s.ready() ? "true" : "false", "\t",
                            output::ConditionSummary(s.conditions()), "\n");
      });
}

output::ResultsOutput<cv::GetK3sStatusResponse> K3sStatusResults() {
  // status() alone returns a default message when the field is absent; passing has_status as well
  // makes the two cases distinguishable.
  return output::FieldOutput("k3sStatus", &cv::GetK3sStatusResponse::status,
                             &cv::GetK3sStatusResponse::has_status, WriteK3sStatusResults);
}

void AddK3sCommand(commandtree::Command& root, runner::FleetProvider provider) {
  root.AddCommand("k3s", "Inspect k3s", [provider](commandtree::Command& group) {
    commandtree::Command& status = group.AddCommand("status", "Show k3s status");
    status.SetManualDescription(
        "Show the state of the k3s server on every target of the selected contexts:\n"
        "whether it runs, its version and its conditions.");
    // Every target gets the same empty request. K3sStatusResults() brings the table writer and the
    // field name together, so the command itself has no output code.
    runner::SetFanOutTableAction(
        status, provider,
        runner::MethodCall(client::methods::kGetK3sStatus, cv::GetK3sStatusRequest()),
        K3sStatusResults());
  });
}

}  // namespace nimb::cli
