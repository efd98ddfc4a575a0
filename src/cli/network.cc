// network: each machine's interfaces, default gateway and DNS servers.
#include "src/cli/network.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "machine/v1alpha1/machine.pb.h"
#include "src/cli/command_families.h"
#include "src/cli/inspection_outputs.h"
#include "src/client/methods.h"
#include "src/output/cells.h"
#include "src/output/results_output.h"
#include "src/runner/fan_out_table.h"

namespace nimb::cli {

namespace mv = machine::v1alpha1;

// The callback turns one machine's status into a block of finished lines, which may be several
// rows, and WriteResultsTable puts the blocks under the header.
Error WriteNetworkResults(std::ostream& out,
                          const std::vector<client::TargetResult<mv::NetworkStatus>>& results) {
  return output::WriteResultsTable(
      out, "TARGET\tINTERFACE\tLINK\tHARDWARE ADDRESS\tADDRESSES\tGATEWAY\tDNS\n", results,
      [](const auto& result) {
        const mv::NetworkStatus& network = result.value;
        const std::string target = output::PrintableCell(result.target);
        // Built once and appended to each row of the machine, as gateway and DNS don't depend on
        // the interface. It holds the closing line break, so it has to come last.
        const std::string machine_wide =
            absl::StrCat(output::CellOrDash(network.default_gateway()), "\t",
                         output::ListCell(network.dns_servers()), "\n");
        // Without this branch the loop below would give no text and the machine would be missing
        // from the table. The four dashes fill the interface cells, while gateway and DNS keep
        // their real values.
        if (network.interfaces().empty()) {
          return absl::StrCat(target, "\t-\t-\t-\t-\t", machine_wide);
        }
        std::string rows;
        for (const mv::NetworkInterfaceStatus& interface : network.interfaces()) {
          absl::StrAppend(&rows, target, "\t", output::CellOrDash(interface.name()), "\t",
                          interface.link_up() ? "up" : "down", "\t",
                          output::CellOrDash(interface.hardware_address()), "\t",
                          output::ListCell(interface.addresses()), "\t", machine_wide);
        }
        return rows;
      });
}

// Ties the value name "network" to the response's status field; the has_status accessor tells an
// unset status from an empty one.
output::ResultsOutput<mv::GetNetworkStatusResponse> NetworkResults() {
  return output::FieldOutput("network", &mv::GetNetworkStatusResponse::status,
                             &mv::GetNetworkStatusResponse::has_status, WriteNetworkResults);
}

void AddNetworkCommand(commandtree::Command& root, runner::FleetProvider provider) {
  // The provider is captured by value, so the callback doesn't depend on this function's parameter
  // still being there.
  root.AddCommand("network", "Show machine network status", [provider](commandtree::Command& cmd) {
    cmd.SetManualDescription(
        "Show the network of every target of the selected contexts: its interfaces,\n"
        "addresses, gateway and DNS servers, as the machine reports them.");
    runner::SetFanOutTableAction(
        cmd, provider,
        runner::MethodCall(client::methods::kGetNetworkStatus, mv::GetNetworkStatusRequest()),
        NetworkResults());
  });
}

}  // namespace nimb::cli
