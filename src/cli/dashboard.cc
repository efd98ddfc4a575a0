// dashboard: every machine of the context at a glance, live, full screen.
#include "src/dashboard/dashboard.h"

#include <memory>

#include "absl/strings/str_cat.h"
#include "src/base/text.h"
#include "src/cli/command_families.h"
#include "src/cli/status.h"
#include "src/output/color.h"
#include "src/runner/color_flag.h"
#include "src/runner/fan_out_table.h"

namespace nimb::cli {
namespace {

constexpr absl::Duration kShortestInterval = absl::Seconds(1);

struct DashboardOptions {
  absl::Duration interval;
  runner::FanOutTableOptions fan_out;  // --parallel
  output::ColorFlag color;
};

Error CheckInterval(absl::Duration interval) {
  if (interval >= kShortestInterval) return Error();
  return Error::New(absl::StrCat("invalid argument ", Quote(absl::FormatDuration(interval)),
                                 " for \"--interval\" flag: must be at least 1s"));
}

}  // namespace

void AddDashboardCommand(commandtree::Command& root, runner::FleetProvider provider) {
  root.AddCommand(
      "dashboard", "Show every machine live on a full-screen view",
      [provider](commandtree::Command& cmd) {
        auto options = std::make_shared<DashboardOptions>();
        cmd.SetManualDescription(
            "Show every target of the selected contexts on a full-screen view that is\n"
            "refreshed until q or Ctrl-C: status, readiness and resource figures.");
        cmd.AddFlag(&options->interval, {.name = "interval",
                                         .help = "how often to refresh the metrics (at least 1s)",
                                         .default_value = absl::Seconds(2)});
        runner::AddFanOutTableFlags(cmd, &options->fan_out);
        runner::AddColorFlag(cmd, &options->color);
        cmd.SetAction([provider, options](const commandtree::CommandEnv& env) -> Error {
          if (Error err = options->color.Resolve()) return err;
          if (Error err = CheckInterval(options->interval)) return err;
          if (!IsTerminal(env.out)) {
            return Error::New(
                "dashboard needs a terminal: use status, metrics or status --watch instead");
          }
          Expected<std::unique_ptr<client::Fleet>> fleet = provider();
          if (!fleet) return fleet.error();
          Error err = dashboard::Run(env.ctx, **fleet,
                                     {.interval = options->interval,
                                      .parallel = options->fan_out.parallel,
                                      .color = options->color.Enabled(true)});
          return Join({err, (*fleet)->Close()});
        });
      });
}

}  // namespace nimb::cli
