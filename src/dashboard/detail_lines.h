// What the dashboard's detail view shows of one machine, as plain values,
// and the lines it draws of them: the machine's status and conditions, its
// network interfaces, its k3s status, its versions, then the latest lines
// of one of its logs.
//
// Thread-safety: plain values and pure functions.
#ifndef NIMB_DASHBOARD_DETAIL_LINES_H_
#define NIMB_DASHBOARD_DETAIL_LINES_H_

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "cluster/v1alpha1/cluster.pb.h"
#include "machine/v1alpha1/machine.pb.h"
#include "src/base/error.h"

namespace nimb::dashboard {

// One machine as its detail view last heard from it. Each section is empty
// until its answer arrives, then holds the answer or the failure.
struct DetailData {
  std::string name;  // the machine as the list names it
  std::optional<Expected<machine::v1alpha1::MachineStatus>> status;
  std::optional<Expected<machine::v1alpha1::NetworkStatus>> network;
  std::optional<Expected<cluster::v1alpha1::K3sStatus>> k3s;
  std::optional<Expected<machine::v1alpha1::GetVersionResponse>> version;
  std::string log_source;       // "nimbd", "dmesg" or "k3s"
  std::deque<std::string> log;  // the latest lines, oldest first, terminal-safe
  std::string log_failure;      // "Code: message" while the log's stream is down
};

enum class LineStyle { kTitle, kText, kError };

struct DetailLine {
  std::string text;
  LineStyle style = LineStyle::kText;

  bool operator==(const DetailLine&) const = default;
};

// The lines of `data` on a screen of `height` lines: a titled section each
// for STATUS, NETWORK, K3S and VERSION, then the LOG section with as many of
// the latest log lines as are left room for. Text from the machine is
// cleaned as table cells are; failures show as "Code: message".
std::vector<DetailLine> DetailLines(const DetailData& data, size_t height);

}  // namespace nimb::dashboard

#endif  // NIMB_DASHBOARD_DETAIL_LINES_H_
