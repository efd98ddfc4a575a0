/*
 * Turns the last known answers about one machine into styled text lines for a screen of a given
 * height. Four sections are built the same way: a title, then a wait notice, an error line or the
 * answer's own lines, so one failed call leaves the other sections intact. Everything is appended
 * to a single vector in screen order. The log comes last because its share of the screen depends
 * on how many lines the sections before it took.
 */
#include "src/dashboard/detail_lines.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "src/buildinfo/info.h"
#include "src/output/cells.h"
#include "src/output/failures.h"

namespace nimb::dashboard {
namespace {

namespace mv = machine::v1alpha1;
namespace cv = cluster::v1alpha1;

constexpr char kIndent[] = "  ";

// A section: its title, then `body` of the answer, a failure or a wait.
template <class Value, class Body>
void AddSection(std::vector<DetailLine>& lines, std::string title,
                const std::optional<Expected<Value>>& answer, Body body) {
  lines.push_back({std::move(title), LineStyle::kTitle});
  // The outer optional tells whether anything has arrived, the inner Expected whether it
  // succeeded. Both are checked before `body` runs, so a body may read its value without checks.
  if (!answer) {
    lines.push_back({absl::StrCat(kIndent, "waiting for the machine")});
  } else if (!*answer) {
    lines.push_back(
        {absl::StrCat(kIndent, output::FailureText(answer->error())), LineStyle::kError});
  } else {
    body(**answer);
  }
}

// A condition that is not ready gets the error style for its whole line. Reason and message are
// each left out when empty, so no dangling separator is drawn.
void AddConditions(
    std::vector<DetailLine>& lines,
    const google::protobuf::RepeatedPtrField<common::v1alpha1::Condition>& conditions) {
  for (const common::v1alpha1::Condition& condition : conditions) {
    std::string line = absl::StrCat(kIndent, output::CellOrDash(condition.type()), ": ",
                                    condition.ready() ? "ready" : "not ready");
    if (!condition.reason().empty())
      absl::StrAppend(&line, " · ", output::CellOrDash(condition.reason()));
    if (!condition.message().empty())
      absl::StrAppend(&line, " · ", output::CellOrDash(condition.message()));
    lines.push_back({std::move(line), condition.ready() ? LineStyle::kText : LineStyle::kError});
  }
}

}  // namespace

std::vector<DetailLine> DetailLines(const DetailData& data, size_t height) {
  std::vector<DetailLine> lines;
  AddSection(lines, "STATUS", data.status, [&](const mv::MachineStatus& status) {
    lines.push_back({absl::StrCat(
        kIndent, "node ", output::CellOrDash(status.node_id()), " · hostname ",
        output::CellOrDash(status.hostname()), " · stage ",
        output::EnumCell(mv::MachineStage_Name(status.stage()), status.stage(), "MACHINE_STAGE_"),
        " · ", status.ready() ? "ready" : "not ready")});
    AddConditions(lines, status.conditions());
  });
  AddSection(lines, "NETWORK", data.network, [&](const mv::NetworkStatus& network) {
    lines.push_back(
        {absl::StrCat(kIndent, "gateway ", output::CellOrDash(network.default_gateway()), " · dns ",
                      output::ListCell(network.dns_servers()))});
    for (const mv::NetworkInterfaceStatus& interface : network.interfaces()) {
      lines.push_back({absl::StrCat(kIndent, output::CellOrDash(interface.name()), "  ",
                                    interface.link_up() ? "up" : "down", "  ",
                                    output::CellOrDash(interface.hardware_address()), "  ",
                                    output::ListCell(interface.addresses()))});
    }
  });
  AddSection(lines, "K3S", data.k3s, [&](const cv::K3sStatus& k3s) {
    lines.push_back({absl::StrCat(
        kIndent, "phase ",
        output::EnumCell(cv::K3sPhase_Name(k3s.phase()), k3s.phase(), "K3S_PHASE_"), " · version ",
        output::CellOrDash(k3s.version()), " · ", k3s.ready() ? "ready" : "not ready")});
    AddConditions(lines, k3s.conditions());
  });
  AddSection(lines, "VERSION", data.version, [&](const mv::GetVersionResponse& version) {
    // A null pointer passes on that the answer carried no version; reading the unset field would
    // yield a default message instead.
    lines.push_back({absl::StrCat(kIndent, "nimbd ",
                                  output::PrintableCell(buildinfo::String(
                                      version.has_version() ? &version.version() : nullptr)))});
  });
  lines.push_back({absl::StrCat("LOG ", data.log_source), LineStyle::kTitle});
  if (!data.log_failure.empty()) {
    lines.push_back({absl::StrCat(kIndent, data.log_failure), LineStyle::kError});
  }
  // The comparison keeps the unsigned subtraction from wrapping when the sections already fill the
  // screen. With a height of 20 and 15 lines so far, the last 5 log lines are added; with 20 or
  // more so far, none are. The sections themselves are not cut, so the result can be longer than
  // `height`.
  const size_t room = height > lines.size() ? height - lines.size() : 0;
  const size_t shown = std::min(room, data.log.size());
  for (auto line = data.log.end() - static_cast<std::ptrdiff_t>(shown); line != data.log.end();
       ++line) {
    lines.push_back({*line});
  }
  return lines;
}

}  // namespace nimb::dashboard
