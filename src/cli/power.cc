// reboot and shutdown: ask every machine to restart or stop gracefully.
#include "absl/strings/str_cat.h"
#include "machine/v1alpha1/machine.grpc.pb.h"
#include "src/cli/commands.h"
#include "src/cli/tables.h"

namespace nimb::cli {
namespace {

namespace mv = machine::v1alpha1;

Error WritePowerResults(std::ostream& out, const std::vector<client::TargetResult<bool>>& results) {
  return WriteResultsTable(out, "TARGET\tACCEPTED\n", results, [](const auto& result) {
    return absl::StrCat(PrintableCell(result.target), "\t", result.value ? "true" : "false", "\n");
  });
}

// One power command: its texts and the call that returns whether the
// machine accepted the request.
template <class PowerCall>
void AddPowerCommand(Command& root, std::string use, std::string short_text,
                     ClientFactoryProvider provider, PowerCall power_call) {
  Command& cmd = root.AddCommand(std::move(use), std::move(short_text));
  auto options = std::make_shared<FanOutTableOptions>();
  AddFanOutTableFlags(cmd, options.get());
  cmd.SetAction([provider, power_call, options](const CommandEnv& env) {
    return RunFanOutTable(env, provider, *options, power_call, WritePowerResults);
  });
}

}  // namespace

void AddRebootCommand(Command& root, ClientFactoryProvider provider) {
  AddPowerCommand(root, "reboot", "Request a graceful machine reboot", provider,
                  StubCall(&mv::MachineService::Stub::Reboot, mv::RebootRequest(),
                           [](const mv::RebootResponse& r) { return r.accepted(); }));
}

void AddShutdownCommand(Command& root, ClientFactoryProvider provider) {
  AddPowerCommand(root, "shutdown", "Request a graceful machine shutdown", provider,
                  StubCall(&mv::MachineService::Stub::Shutdown, mv::ShutdownRequest(),
                           [](const mv::ShutdownResponse& r) { return r.accepted(); }));
}

}  // namespace nimb::cli
