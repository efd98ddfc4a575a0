// reboot and shutdown: ask every machine to restart or stop gracefully.
#include <memory>

#include "absl/strings/str_cat.h"
#include "machine/v1alpha1/machine.pb.h"
#include "src/cli/command_families.h"
#include "src/client/methods.h"
#include "src/output/cells.h"
#include "src/output/results_output.h"
#include "src/runner/fan_out_table.h"
#include "src/runner/output_flag.h"
#include "src/runner/rollout.h"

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

struct PowerOptions {
  runner::FanOutTableOptions fan_out;
  runner::RolloutOptions rollout;
};

// One power command: its texts, and the call whose response tells whether
// the machine accepted the request; -o shows that response whole under the
// command's name. `pending` names a machine on its way down (and back,
// when `comes_back`) on the rollout's progress line.
template <class Request, class Response>
void AddPowerCommand(commandtree::Command& root, std::string use, std::string short_text,
                     runner::FleetProvider provider, client::UnaryMethod<Request, Response> method,
                     bool comes_back, std::string pending) {
  root.AddCommand(
      use, short_text,
      [use, short_text, provider, method, comes_back, pending](commandtree::Command& cmd) {
        cmd.SetManualDescription(absl::StrCat(
            short_text, " on every target of the selected contexts.\n\n",
            "Each machine that accepted is listed; with --batch the machines go in groups,\n"
            "and --wait waits for each group before the next one starts."));
        cmd.AddExample(absl::StrCat(short_text, " on one machine:"),
                       absl::StrCat("nimbctl -n 10.0.0.5 ", use));
        auto options = std::make_shared<PowerOptions>();
        // The rollout flags' combinations are refused before -o's value.
        cmd.AddCheck(
            [options](const commandtree::CommandEnv& env) { return options->rollout.Check(env); });
        runner::AddOutputFlag(cmd, &options->fan_out.output);
        runner::AddFanOutTableFlags(cmd, &options->fan_out);
        runner::AddRolloutFlags(cmd, &options->rollout, comes_back);
        cmd.SetAction(
            [options, provider, call = runner::MethodCall(method, Request()),
             results_output = output::ResponseOutput<Response>(use, WritePowerResults<Response>),
             pending](const commandtree::CommandEnv& env) -> Error {
              // Every machine that accepted is on its way down.
              return runner::RunRollout<decltype(call), Response>(
                  env, provider, options->fan_out, options->rollout, call,
                  [](const Response&) { return runner::Restart::kYes; }, results_output, pending);
            });
      });
}

}  // namespace

void AddRebootCommand(commandtree::Command& root, runner::FleetProvider provider) {
  AddPowerCommand(root, "reboot", "Request a graceful machine reboot", provider,
                  client::methods::kReboot, /*comes_back=*/true, "rebooting");
}

void AddShutdownCommand(commandtree::Command& root, runner::FleetProvider provider) {
  AddPowerCommand(root, "shutdown", "Request a graceful machine shutdown", provider,
                  client::methods::kShutdown, /*comes_back=*/false, "shutting down");
}

}  // namespace nimb::cli
