/*
 * Asks one machine for four answers over gRPC and renders them as metrics text. AskMachine makes
 * the calls one after another and stops at the first error, so the rendering side meets either a
 * complete set or an error. ProbeExposition takes that result, writes the probe's own two families
 * and hands a complete set to WriteAnswers, which adds the machine's families to the same
 * Exposition. Nothing is kept between probes.
 */
#include "src/exporter/probe.h"

#include <string_view>

#include "cluster/v1alpha1/cluster.grpc.pb.h"
#include "google/protobuf/descriptor.h"
#include "machine/v1alpha1/machine.grpc.pb.h"
#include "src/client/call.h"
#include "src/client/methods.h"
#include "src/exporter/exposition.h"

namespace nimb::exporter {
namespace {

namespace cv = cluster::v1alpha1;
namespace mv = machine::v1alpha1;

// A state set: one series per value of `type` but the unspecified one, its
// label the value's name without `prefix`, 1 for `current` and 0 otherwise.
void StateSet(Exposition& out, std::string_view name, std::string_view label, std::string_view help,
              const google::protobuf::EnumDescriptor* type, std::string_view prefix, int current) {
  // The family is opened once, before its samples, since the series of a state set differ only in
  // their label.
  out.Family(name, "gauge", help);
  // The states come from the enum's descriptor, so a value added to the proto gets its series
  // without a change here.
  for (int i = 0; i < type->value_count(); ++i) {
    const google::protobuf::EnumValueDescriptor* value = type->value(i);
    // With no series for zero, a `current` of 0, or of a number the descriptor lacks, leaves every
    // series at 0.
    if (value->number() == 0) continue;
    std::string_view state = value->name();
    // Only the view is narrowed: MACHINE_STAGE_RUNNING becomes RUNNING. A name without the prefix
    // is kept whole.
    if (state.starts_with(prefix)) state.remove_prefix(prefix.size());
    out.Sample(name, {{label, state}}, value->number() == current ? 1 : 0);
  }
}

// A submessage the machine left unset reads as its protobuf default, so its figures are written as
// 0 and not left out.
void WriteMetrics(Exposition& out, const mv::Metrics& m) {
  out.Single("nimb_cpu_usage_ratio", "gauge", "Share of CPU time in use, 0 to 1.",
             m.cpu().usage_ratio());
  out.Single("nimb_load1", "gauge", "Load average over 1 minute.", m.cpu().load_1());
  out.Single("nimb_load5", "gauge", "Load average over 5 minutes.", m.cpu().load_5());
  out.Single("nimb_load15", "gauge", "Load average over 15 minutes.", m.cpu().load_15());
  // A double holds byte counts exactly up to 2^53, far above the memory of a machine.
  out.Single("nimb_memory_total_bytes", "gauge", "Memory of the machine.",
             static_cast<double>(m.memory().total_bytes()));
  out.Single("nimb_memory_available_bytes", "gauge", "Memory available for new work.",
             static_cast<double>(m.memory().available_bytes()));
  // Ties a family's header to the getter that supplies its samples, so the two cannot drift apart.
  struct DiskFamily {
    std::string_view name, type, help;
    uint64_t (mv::DiskMetrics::*value)() const;
  };
  static constexpr DiskFamily kDiskFamilies[] = {
      {"nimb_disk_total_bytes", "gauge", "Size of the file system.", &mv::DiskMetrics::total_bytes},
      {"nimb_disk_available_bytes", "gauge", "Space of the file system available to users.",
       &mv::DiskMetrics::available_bytes},
      {"nimb_disk_read_bytes_total", "counter", "Bytes read from the device.",
       &mv::DiskMetrics::read_bytes_total},
      {"nimb_disk_written_bytes_total", "counter", "Bytes written to the device.",
       &mv::DiskMetrics::written_bytes_total},
  };
  // Families are the outer loop because the text format wants all samples of a family together
  // under its header. Two disks give four families of two samples; looping over disks first would
  // scatter each family.
  for (const DiskFamily& family : kDiskFamilies) {
    out.Family(family.name, family.type, family.help);
    for (const mv::DiskMetrics& disk : m.disks()) {
      // Both labels are needed to tell series apart when one device is mounted at two places.
      out.Sample(family.name, {{"device", disk.device()}, {"mountpoint", disk.mount_point()}},
                 static_cast<double>((disk.*family.value)()));
    }
  }
}

void WriteAnswers(Exposition& out, const MachineAnswers& answers) {
  WriteMetrics(out, answers.metrics.metrics());
  const mv::MachineStatus& status = answers.status.status();
  out.Single("nimb_machine_ready", "gauge", "Whether the machine reports itself ready.",
             status.ready() ? 1 : 0);
  StateSet(out, "nimb_machine_stage", "stage", "The machine's stage, 1 for the current one.",
           mv::MachineStage_descriptor(), "MACHINE_STAGE_", status.stage());
  const cv::K3sStatus& k3s = answers.k3s.status();
  out.Single("nimb_k3s_ready", "gauge", "Whether the machine's k3s server is ready.",
             k3s.ready() ? 1 : 0);
  StateSet(out, "nimb_k3s_phase", "phase", "The k3s server's phase, 1 for the current one.",
           cv::K3sPhase_descriptor(), "K3S_PHASE_", k3s.phase());
  // A sample's value is a number, so the strings travel as labels on a constant 1.
  out.Family("nimb_machine_info", "gauge", "The machine's software version and names, always 1.");
  out.Sample("nimb_machine_info",
             {{"version", answers.version.version().version()},
              {"node", status.node_id()},
              {"hostname", status.hostname()}},
             1);
}

}  // namespace

// The same `ctx` goes to all four calls, so a deadline it carries is shared by the whole probe and
// not renewed for each call. Answers already collected are dropped when a later call fails.
Expected<MachineAnswers> AskMachine(const Context& ctx,
                                    const std::shared_ptr<grpc::Channel>& channel) {
  namespace methods = client::methods;
  MachineAnswers answers;
  auto status = client::UnaryCall(ctx, *channel, methods::kGetStatus, mv::GetStatusRequest());
  if (!status) return Unexpected(status.error());
  answers.status = std::move(*status);
  auto metrics = client::UnaryCall(ctx, *channel, methods::kGetMetrics, mv::GetMetricsRequest());
  if (!metrics) return Unexpected(metrics.error());
  answers.metrics = std::move(*metrics);
  auto k3s = client::UnaryCall(ctx, *channel, methods::kGetK3sStatus, cv::GetK3sStatusRequest());
  if (!k3s) return Unexpected(k3s.error());
  answers.k3s = std::move(*k3s);
  auto version = client::UnaryCall(ctx, *channel, methods::kGetVersion, mv::GetVersionRequest());
  if (!version) return Unexpected(version.error());
  answers.version = std::move(*version);
  return answers;
}

// A failed probe is still a well-formed exposition with success 0, so the scraper records the
// failure as data. The error's own text does not appear in it.
std::string ProbeExposition(const Expected<MachineAnswers>& answers, absl::Duration duration) {
  Exposition out;
  out.Single("nimb_probe_success", "gauge", "Whether the machine answered the probe.",
             answers ? 1 : 0);
  out.Single("nimb_probe_duration_seconds", "gauge", "How long the probe took.",
             absl::ToDoubleSeconds(duration));
  // Guards the dereference: WriteAnswers reads all four answers and must not run on an error.
  if (answers) WriteAnswers(out, *answers);
  return out.text();
}

}  // namespace nimb::exporter
