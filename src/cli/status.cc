// status and metrics: each machine's state and resource figures.
#include "src/cli/status.h"

#include <algorithm>
#include <cmath>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "machine/v1alpha1/machine.grpc.pb.h"

namespace nimb::cli {

namespace mv = machine::v1alpha1;

std::string EnumCell(const std::string& name, int number, std::string_view prefix) {
  if (name.empty()) return absl::StrCat(number);
  return name.starts_with(prefix) ? name.substr(prefix.size()) : name;
}

std::string FormatFixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return absl::StrFormat("%.*f", decimals, value);
}

Error WriteStatusResults(std::ostream& out,
                         const std::vector<client::TargetResult<mv::MachineStatus>>& results) {
  return WriteResultsTable(
      out, "TARGET\tNODE\tHOSTNAME\tSTAGE\tREADY\tCONDITIONS\n", results, [](const auto& result) {
        const mv::MachineStatus& s = result.value;
        return absl::StrCat(PrintableCell(result.target), "\t", PrintableCell(s.node_id()), "\t",
                            PrintableCell(s.hostname()), "\t",
                            EnumCell(mv::MachineStage_Name(s.stage()), s.stage(), "MACHINE_STAGE_"),
                            "\t", s.ready() ? "true" : "false", "\t",
                            ConditionSummary(s.conditions()), "\n");
      });
}

std::string DiskSummary(const google::protobuf::RepeatedPtrField<mv::DiskMetrics>& disks) {
  std::vector<const mv::DiskMetrics*> sorted;
  for (const mv::DiskMetrics& disk : disks) sorted.push_back(&disk);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return std::tie(a->device(), a->mount_point()) < std::tie(b->device(), b->mount_point());
  });
  std::string cell;
  for (const mv::DiskMetrics* d : sorted) {
    if (!cell.empty()) cell += "; ";
    absl::StrAppend(&cell, PrintableCell(d->device()), "(", PrintableCell(d->mount_point()),
                    "):", d->available_bytes(), "/", d->total_bytes(),
                    " read=", d->read_bytes_total(), " written=", d->written_bytes_total());
  }
  return cell.empty() ? "-" : cell;
}

Error WriteMetricsResults(std::ostream& out,
                          const std::vector<client::TargetResult<mv::Metrics>>& results) {
  return WriteResultsTable(
      out, "TARGET\tCPU\tLOAD 1/5/15\tMEMORY AVAILABLE/TOTAL\tDISKS AVAILABLE/TOTAL\n", results,
      [](const auto& result) {
        const mv::Metrics& m = result.value;
        return absl::StrCat(
            PrintableCell(result.target), "\t", FormatFixed(m.cpu().usage_ratio() * 100, 1), "%\t",
            FormatFixed(m.cpu().load_1(), 2), "/", FormatFixed(m.cpu().load_5(), 2), "/",
            FormatFixed(m.cpu().load_15(), 2), "\t", m.memory().available_bytes(), "/",
            m.memory().total_bytes(), "\t", DiskSummary(m.disks()), "\n");
      });
}

void AddStatusCommand(Command& root, ClientFactoryProvider provider) {
  Command& cmd = root.AddCommand("status", "Show machine status");
  auto options = std::make_shared<FanOutTableOptions>();
  AddFanOutTableFlags(cmd, options.get());
  cmd.SetAction([provider, options](const CommandEnv& env) {
    return RunFanOutTable(env, provider, *options,
                          StubCall(&mv::MachineService::Stub::GetStatus, mv::GetStatusRequest(),
                                   [](const mv::GetStatusResponse& r) { return r.status(); }),
                          WriteStatusResults);
  });
}

void AddMetricsCommand(Command& root, ClientFactoryProvider provider) {
  Command& cmd = root.AddCommand("metrics", "Show machine metrics");
  auto options = std::make_shared<FanOutTableOptions>();
  AddFanOutTableFlags(cmd, options.get());
  cmd.SetAction([provider, options](const CommandEnv& env) {
    return RunFanOutTable(env, provider, *options,
                          StubCall(&mv::MachineService::Stub::GetMetrics, mv::GetMetricsRequest(),
                                   [](const mv::GetMetricsResponse& r) { return r.metrics(); }),
                          WriteMetricsResults);
  });
}

}  // namespace nimb::cli
