// reboot and shutdown: ask every machine to restart or stop gracefully.
#include <memory>

#include "absl/strings/str_cat.h"
#include "machine/v1alpha1/machine.grpc.pb.h"
#include "src/cli/command_families.h"
#include "src/output/cells.h"
#include "src/output/results_output.h"
#include "src/runner/fan_out_table.h"

namespace nimb::cli {
namespace {

namespace mv = machine::v1alpha1;

// The table shows whether each machine accepted the request.
template <class Response>
Error WritePowerResults(std::ostream& out,
                        const std::vector<client::TargetResult<Response>>& results) {
  return output::WriteResultsTable(out, "TARGET\tACCEPTED\n", results, [](const auto& result) {
    return absl::StrCat(output::PrintableCell(result.target), "\t",
                        result.value.accepted() ? "true" : "false", "\n");
  });
}

// One power command: its texts, and the call whose response tells whether
// the machine accepted the request; -o shows that response whole under the
// command's name.
template <class Request, class Response>
void AddPowerCommand(commandtree::Command& root, std::string use, std::string short_text,
                     runner::ClientFactoryProvider provider,
                     grpc::Status (mv::MachineService::Stub::*method)(grpc::ClientContext*,
                                                                      const Request&, Response*)) {
  commandtree::Command& cmd = root.AddCommand(use, std::move(short_text));
  runner::SetFanOutTableAction(cmd, std::move(provider), runner::StubCall(method, Request()),
                               output::ResponseOutput<Response>(use, WritePowerResults<Response>));
}

}  // namespace

void AddRebootCommand(commandtree::Command& root, runner::ClientFactoryProvider provider) {
  AddPowerCommand(root, "reboot", "Request a graceful machine reboot", provider,
                  &mv::MachineService::Stub::Reboot);
}

void AddShutdownCommand(commandtree::Command& root, runner::ClientFactoryProvider provider) {
  AddPowerCommand(root, "shutdown", "Request a graceful machine shutdown", provider,
                  &mv::MachineService::Stub::Shutdown);
}

}  // namespace nimb::cli
