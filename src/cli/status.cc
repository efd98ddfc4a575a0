// status and metrics: each machine's state and resource figures.
#include "src/cli/status.h"

#include <algorithm>
#include <memory>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "machine/v1alpha1/machine.pb.h"
#include "src/cli/command_families.h"
#include "src/cli/inspection_outputs.h"
#include "src/cli/status_watch.h"
#include "src/client/methods.h"
#include "src/output/cells.h"
#include "src/output/output_format.h"
#include "src/output/results_output.h"
#include "src/runner/fan_out_table.h"
#include "src/runner/output_flag.h"

namespace nimb::cli {

namespace mv = machine::v1alpha1;

// The cells follow the six columns of kStatusHeader, and the watch reuses them in WatchLine and
// WatchTable. WatchTable lays out a failed row as the target and five tabs, so a column added or
// removed here must change there and in the header too. EnumCell gets the stage's number beside
// its name because protobuf gives an empty name for a value the enum lacks: stage 9 then shows as
// "9".
std::vector<std::string> StatusCells(std::string_view target, const mv::MachineStatus& status) {
  return {output::PrintableCell(target),
          output::PrintableCell(status.node_id()),
          output::PrintableCell(status.hostname()),
          output::EnumCell(mv::MachineStage_Name(status.stage()), status.stage(), "MACHINE_STAGE_"),
          status.ready() ? "true" : "false",
          output::ConditionSummary(status.conditions())};
}

// Returns only what WriteResultsTable reports. A target that failed gets no row and does not turn
// this call into an error.
Error WriteStatusResults(std::ostream& out,
                         const std::vector<client::TargetResult<mv::MachineStatus>>& results) {
  return output::WriteResultsTable(out, kStatusHeader, results, [](const auto& result) {
    return absl::StrCat(absl::StrJoin(StatusCells(result.target, result.value), "\t"), "\n");
  });
}

// Builds one cell for all disks of a machine, such as "sda(/):1000/2000 read=5 written=7;
// sdb(/data):10/20 read=0 written=0". The figures are plain byte counts, available before total.
std::string DiskSummary(const google::protobuf::RepeatedPtrField<mv::DiskMetrics>& disks) {
  // Pointers are sorted instead of messages, which leaves the caller's field in its order and
  // copies no disk. They point into `disks` and must not outlive this call.
  std::vector<const mv::DiskMetrics*> sorted;
  for (const mv::DiskMetrics& disk : disks) sorted.push_back(&disk);
  // Device comes first, then mount point, so the cell does not depend on the order the machine
  // lists them in. Names compare byte by byte: "sda10" comes before "sda2". Disks equal in both
  // keep their given order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return std::tie(a->device(), a->mount_point()) < std::tie(b->device(), b->mount_point());
  });
  std::string cell;
  for (const mv::DiskMetrics* d : sorted) {
    if (!cell.empty()) cell += "; ";
    // Device and mount point are text from the machine; a raw tab in either would split this cell
    // into two columns.
    absl::StrAppend(&cell, output::PrintableCell(d->device()), "(",
                    output::PrintableCell(d->mount_point()), "):", d->available_bytes(), "/",
                    d->total_bytes(), " read=", d->read_bytes_total(),
                    " written=", d->written_bytes_total());
  }
  return cell.empty() ? "-" : cell;
}

// Needs no check for absent parts: an unset protobuf submessage reads as its defaults, so a
// machine without figures shows 0.0%, zero loads, 0/0 and "-".
Error WriteMetricsResults(std::ostream& out,
                          const std::vector<client::TargetResult<mv::Metrics>>& results) {
  return output::WriteResultsTable(
      out, "TARGET\tCPU\tLOAD 1/5/15\tMEMORY AVAILABLE/TOTAL\tDISKS AVAILABLE/TOTAL\n", results,
      [](const auto& result) {
        const mv::Metrics& m = result.value;
        // The usage is a ratio, so 1.5 becomes "150.0%"; it is not capped at 100. Memory counts go
        // to StrCat as integers, as a double would lose digits of large values.
        return absl::StrCat(
            output::PrintableCell(result.target), "\t",
            output::FormatFixed(m.cpu().usage_ratio() * 100, 1), "%\t",
            output::FormatFixed(m.cpu().load_1(), 2), "/", output::FormatFixed(m.cpu().load_5(), 2),
            "/", output::FormatFixed(m.cpu().load_15(), 2), "\t", m.memory().available_bytes(), "/",
            m.memory().total_bytes(), "\t", DiskSummary(m.disks()), "\n");
      });
}

// Ties the response's status field to its table. The status command and the support archive's
// status.json both use this description, so a change here reaches both.
output::ResultsOutput<mv::GetStatusResponse> StatusResults() {
  return output::FieldOutput("status", &mv::GetStatusResponse::status,
                             &mv::GetStatusResponse::has_status, WriteStatusResults);
}

// The counterpart for metrics, shared in the same way with the archive's metrics.json.
output::ResultsOutput<mv::GetMetricsResponse> MetricsResults() {
  return output::FieldOutput("metrics", &mv::GetMetricsResponse::metrics,
                             &mv::GetMetricsResponse::has_metrics, WriteMetricsResults);
}

namespace {

struct StatusOptions {
  runner::FanOutTableOptions table;
  bool watch = false;
};

}  // namespace

void AddStatusCommand(commandtree::Command& root, runner::FleetProvider provider) {
  root.AddCommand("status", "Show machine status", [provider](commandtree::Command& cmd) {
    // The flags keep raw addresses inside this object, and the action below holds a shared_ptr to
    // it. That copy keeps the options alive once this setup function has returned.
    auto options = std::make_shared<StatusOptions>();
    cmd.SetManualDescription(
        "Show the status of every target of the selected contexts: its stage, whether\n"
        "it is ready, and its conditions. One row per machine that answered; each\n"
        "machine that failed gets a line on standard error and makes the command fail.\n"
        "\n"
        "With --watch the table is redrawn as machines change until interrupted.");
    cmd.AddExample("Show the machines of the current context:", "nimbctl status");
    cmd.AddExample("Watch two machines of the context prod until Ctrl-C:",
                   "nimbctl --context prod -n 10.0.0.5,10.0.0.6 status --watch");
    runner::AddOutputFlag(cmd, &options->table.output);
    runner::AddFanOutTableFlags(cmd, &options->table);
    cmd.AddFlag(
        &options->watch,
        {.name = "watch", .shorthand = 'w', .help = "watch for status changes until interrupted"});
    cmd.SetAction([provider, options](const commandtree::CommandEnv& env) -> Error {
      if (options->watch) {
        // Checked before RunStatusWatch asks the provider for a fleet, so a refused combination
        // contacts no machine.
        if (options->table.output.format() != output::OutputFormat::kTable) {
          return Error::New("--watch shows a table: it cannot be combined with -o json or yaml");
        }
        // On a terminal the table is redrawn in place; otherwise each change is printed as a line.
        return RunStatusWatch(env, provider, env.out_is_terminal);
      }
      return runner::RunFanOutTable(
          env, provider, options->table,
          runner::MethodCall(client::methods::kGetStatus, mv::GetStatusRequest()), StatusResults());
    });
  });
}

void AddMetricsCommand(commandtree::Command& root, runner::FleetProvider provider) {
  root.AddCommand("metrics", "Show machine metrics", [provider](commandtree::Command& cmd) {
    cmd.SetManualDescription(
        "Show the resource figures of every target of the selected contexts: CPU,\n"
        "load, memory and disks. One row per machine that answered; each machine that\n"
        "failed gets a line on standard error and makes the command fail.");
    // The command has no flag of its own, so unlike status it keeps no options object here.
    runner::SetFanOutTableAction(
        cmd, provider, runner::MethodCall(client::methods::kGetMetrics, mv::GetMetricsRequest()),
        MetricsResults());
  });
}

}  // namespace nimb::cli
