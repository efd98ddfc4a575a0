// dashboard: every machine of the context at a glance, live, full screen.
#include "src/dashboard/dashboard.h"

#include <memory>

#include "src/cli/command_families.h"
#include "src/output/color.h"
#include "src/runner/color_flag.h"
#include "src/runner/parallel_flag.h"

namespace nimb::cli {
namespace {

constexpr absl::Duration kShortestInterval = absl::Seconds(1);

// The interval has no initializer here; its 2s default is declared with the flag, while parallel
// carries its default of 4 in the struct.
struct DashboardOptions {
  absl::Duration interval;
  int parallel = 4;
  output::ColorFlag color;
};

// The bound is inclusive: 1s passes, while 999ms, zero or a negative duration returns an error
// that quotes the formatted value.
Error CheckInterval(const absl::Duration& interval) {
  if (interval >= kShortestInterval) return Error();
  return commandtree::ErrInvalidArgument("interval", absl::FormatDuration(interval),
                                         "must be at least 1s");
}

}  // namespace

// Registration only copies the provider into the closures; it is first called when the action
// runs, so building the command tree obtains no fleet.
void AddDashboardCommand(commandtree::Command& root, runner::FleetProvider provider) {
  root.AddCommand(
      "dashboard", "Show every machine live on a full-screen view",
      [provider](commandtree::Command& cmd) {
        // The flags keep raw pointers into this struct, so the action captures the shared_ptr by
        // value to keep it alive after this setup lambda returns.
        auto options = std::make_shared<DashboardOptions>();
        cmd.SetManualDescription(
            "Show every target of the selected contexts on a full-screen view that is\n"
            "refreshed until q or Ctrl-C: status, readiness and resource figures.");
        cmd.AddFlag(&options->interval, {.name = "interval",
                                         .help = "how often to refresh the metrics (at least 1s)",
                                         .default_value = absl::Seconds(2),
                                         .final_check = CheckInterval});
        runner::AddParallelFlag(cmd, &options->parallel, "call");
        runner::AddColorFlag(cmd, &options->color);
        cmd.OrderFlagChecks({"color", "interval"});
        cmd.SetAction([provider, options](const commandtree::CommandEnv& env) -> Error {
          // Checked before the provider is called, so piped or redirected output fails without
          // obtaining a fleet.
          if (!env.out_is_terminal) {
            return Error::New(
                "dashboard needs a terminal: use status, metrics or status --watch instead");
          }
          Expected<std::unique_ptr<client::Fleet>> fleet = provider();
          if (!fleet) return fleet.error();
          // The result is held rather than returned at once, so that Close below also runs after a
          // failed Run. Enabled can take a constant true because output that is not a terminal has
          // already returned.
          Error err = dashboard::Run(env.ctx, **fleet,
                                     {.interval = options->interval,
                                      .parallel = options->parallel,
                                      .color = options->color.Enabled(true)});
          return Join({err, (*fleet)->Close()});
        });
      });
}

}  // namespace nimb::cli
