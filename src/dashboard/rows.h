// The machines of `nimbctl dashboard` as plain rows, and what the view does
// with them before anything is drawn: each machine's state and the header's
// counts, the text of every cell, the filter and the sort order.
//
// Thread-safety: plain values and pure functions.
#ifndef NIMB_DASHBOARD_ROWS_H_
#define NIMB_DASHBOARD_ROWS_H_

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"

namespace nimb::dashboard {

// The columns in the order they are drawn.
enum class Column {
  kContext,
  kTarget,
  kNode,
  kStage,
  kReady,
  kCpu,
  kLoad,
  kMemory,
  kDisk,
  kK3s,
  kAge
};
inline constexpr int kColumnCount = 11;

// "TARGET", "CPU %", ...
std::string_view ColumnTitle(Column column);

// One machine as last heard from. A value the machine has not reported yet
// is empty (shown as "-").
struct MachineRow {
  std::string context;  // empty with a single context
  std::string target;
  std::string node;
  std::string stage;  // "RUNNING", "REBOOTING", ...
  std::optional<bool> ready;
  std::optional<double> cpu_percent;
  std::optional<double> load_1;
  std::optional<double> memory_percent;  // used
  std::optional<double> disk_percent;    // used, of the fullest disk
  std::deque<double> cpu_history;        // percentages, oldest first
  std::deque<double> memory_history;
  std::string k3s_phase;  // "READY", ...
  // The code of the latest failure ("Unavailable") while the machine fails.
  std::string failure;
  absl::Time answered = absl::InfinitePast();  // the last answer of any kind
  // The machine has not answered lately (MarkStale): its READY may be out
  // of date and shows as "?".
  bool stale = false;
};

// Sets each row's `stale` at `now`: a row that answered once and has
// failed since, or has not answered for three `interval`s.
void MarkStale(std::vector<MachineRow>& rows, absl::Time now, absl::Duration interval);

// Whether `row` has not answered for three `interval`s, so that the whole
// row is drawn dimmed.
bool Silent(const MachineRow& row, absl::Time now, absl::Duration interval);

// "ready", "not ready", "rebooting", "booting", ..., "waiting" before the
// first answer, and "unreachable" while the machine fails.
std::string MachineState(const MachineRow& row);

// "3 machines · 1 ready · 1 rebooting · 1 unreachable": the states that
// occur, ready first, then the others by name.
std::string StateCounts(const std::vector<MachineRow>& rows);

// "4s", "3m", "2h", "5d"; "-" for a machine never heard from.
std::string AgeText(absl::Time answered, absl::Time now);

// The text of `column` for `row` at `now`, without the sparklines; STAGE
// shows the failure while there is one.
std::string CellText(const MachineRow& row, Column column, absl::Time now);

// -1, 0 or 1 as `a` comes before, with or after `b`, comparing runs of
// digits by their value and everything else byte by byte.
int CompareNatural(std::string_view a, std::string_view b);

// Whether any cell of `row` contains `filter`, ignoring case; an empty
// filter matches every row.
bool MatchesFilter(const MachineRow& row, std::string_view filter, absl::Time now);

// The indices of the rows that match `filter`, ordered by `key` (numbers
// by value, a missing one last; NODE with the numbers in it by value, so
// that node-2 comes before node-10; other texts by byte order), then by
// context and
// target, so that rows keep their places while values change. `reversed`
// reverses the key's order only.
std::vector<size_t> VisibleOrder(const std::vector<MachineRow>& rows, std::string_view filter,
                                 Column key, bool reversed, absl::Time now);

// The next sort column after `key` for the `s` key, skipping CONTEXT
// unless `with_context`.
Column NextSortColumn(Column key, bool with_context);

}  // namespace nimb::dashboard

#endif  // NIMB_DASHBOARD_ROWS_H_
