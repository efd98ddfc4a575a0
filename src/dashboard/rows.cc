/*
 * Derives what the table shows from plain machine rows: cell texts, state summaries, staleness,
 * and which rows appear in what order. Filtering and text sorting both work on the displayed cell
 * text, so they agree with what the user sees, while numeric columns sort by their raw values.
 * MarkStale has to run before cells are read, because the READY cell depends on the flag it sets.
 * The current time is passed in, so one `now` can serve a whole screen.
 */
#include "src/dashboard/rows.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "src/output/cells.h"

namespace nimb::dashboard {
namespace {

// Indexed by the numeric value of Column, so the titles must stay in the order of the enum.
constexpr std::string_view kTitles[kColumnCount] = {"CONTEXT", "TARGET", "NODE",   "STAGE",
                                                    "READY",   "CPU %",  "LOAD 1", "MEMORY %",
                                                    "DISK %",  "K3S",    "AGE"};

std::string Percent(const std::optional<double>& value) {
  return value ? output::FormatFixed(*value, 1) : "-";
}

// The value a numeric column sorts by, if it is one.
std::optional<double> SortNumber(const MachineRow& row, Column column) {
  switch (column) {
    case Column::kCpu:
      return row.cpu_percent;
    case Column::kLoad:
      return row.load_1;
    case Column::kMemory:
      return row.memory_percent;
    case Column::kDisk:
      return row.disk_percent;
    case Column::kAge:
      // The freshest answer first, as the youngest age.
      if (row.answered == absl::InfinitePast()) return std::nullopt;
      // Negated so that ascending order puts the latest answer first: answers at 100 and 90
      // seconds become -100 and -90.
      return -absl::ToDoubleSeconds(row.answered - absl::UnixEpoch());
    default:
      return std::nullopt;
  }
}

// Has to name the same columns as SortNumber. One listed only here would have no values to
// compare, and one listed only there would be sorted as text.
bool IsNumeric(Column column) {
  return column == Column::kCpu || column == Column::kLoad || column == Column::kMemory ||
         column == Column::kDisk || column == Column::kAge;
}

}  // namespace

std::string_view ColumnTitle(Column column) { return kTitles[static_cast<int>(column)]; }

// The limit is exclusive: at a two-second interval a row is not silent at 6 seconds but is at 7. A
// machine that never answered is not silent, since there is no answer to age.
bool Silent(const MachineRow& row, absl::Time now, absl::Duration interval) {
  return row.answered != absl::InfinitePast() && now - row.answered > 3 * interval;
}

void MarkStale(std::vector<MachineRow>& rows, absl::Time now, absl::Duration interval) {
  for (MachineRow& row : rows) {
    // Stale means that old values are on display, so a row without any answer is never marked,
    // even when it has a failure.
    row.stale = row.answered != absl::InfinitePast() &&
                (!row.failure.empty() || Silent(row, now, interval));
  }
}

// Written by hand: neither the standard library nor Abseil orders texts
// with their numbers by value.
int CompareNatural(std::string_view a, std::string_view b) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // Digits are compared by value only where both texts have one; otherwise single bytes decide,
    // taken as unsigned so that non-ASCII bytes sort after ASCII.
    if (!digit(a[i]) || !digit(b[j])) {
      if (a[i] != b[j])
        return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
      ++i, ++j;
      continue;
    }
    // Two runs of digits: without leading zeros, the longer is larger,
    // and runs of one length compare digit by digit.
    size_t end_a = i, end_b = j;
    while (end_a < a.size() && digit(a[end_a])) ++end_a;
    while (end_b < b.size() && digit(b[end_b])) ++end_b;
    std::string_view x = a.substr(i, end_a - i), y = b.substr(j, end_b - j);
    // A run of zeros has no other digit, so find_first_not_of returns npos; the min turns that
    // into an empty rest instead of an out-of-range substr. Comparing text rather than parsed
    // numbers means long runs cannot overflow. For "node2" and "node10" the rests are "2" and
    // "10", and the shorter comes first.
    std::string_view trimmed_x = x.substr(std::min(x.find_first_not_of('0'), x.size()));
    std::string_view trimmed_y = y.substr(std::min(y.find_first_not_of('0'), y.size()));
    if (trimmed_x.size() != trimmed_y.size()) return trimmed_x.size() < trimmed_y.size() ? -1 : 1;
    if (int order = trimmed_x.compare(trimmed_y)) return order < 0 ? -1 : 1;
    // Equal values: fewer leading zeros first, so that the order is total.
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    i = end_a, j = end_b;
  }
  // At least one text is used up here, so the one with nothing left is a prefix and comes first:
  // "node" before "node1".
  if (a.size() - i == b.size() - j) return 0;
  return a.size() - i < b.size() - j ? -1 : 1;
}

// The order of the checks matters: a failure hides the last known stage, and readiness outranks
// the stage. RUNNING without readiness becomes "not ready", as the bare stage would sound healthy.
std::string MachineState(const MachineRow& row) {
  if (!row.failure.empty()) return "unreachable";
  if (row.stage.empty()) return "waiting";
  if (row.ready.value_or(false)) return "ready";
  if (row.stage == "RUNNING") return "not ready";
  std::string state = absl::AsciiStrToLower(row.stage);
  std::replace(state.begin(), state.end(), '_', ' ');
  return state;
}

std::string StateCounts(const std::vector<MachineRow>& rows) {
  std::map<std::string, int> counts;
  for (const MachineRow& row : rows) ++counts[MachineState(row)];
  std::string text = absl::StrCat(rows.size(), rows.size() == 1 ? " machine" : " machines");
  // Ready machines are counted first and erased so that they are not repeated below. The rest
  // follow in the map's alphabetical order, as in "4 machines · 2 ready · 1 not ready · 1
  // waiting".
  if (auto ready = counts.find("ready"); ready != counts.end()) {
    absl::StrAppend(&text, " · ", ready->second, " ready");
    counts.erase(ready);
  }
  for (const auto& [state, count] : counts) absl::StrAppend(&text, " · ", count, " ", state);
  return text;
}

std::string AgeText(absl::Time answered, absl::Time now) {
  if (answered == absl::InfinitePast()) return "-";
  // An answer later than `now` counts as zero seconds old. The units below round down, so 119
  // seconds reads "1m".
  const int64_t seconds = std::max<int64_t>(0, absl::ToInt64Seconds(now - answered));
  if (seconds < 60) return absl::StrCat(seconds, "s");
  if (seconds < 3600) return absl::StrCat(seconds / 60, "m");
  if (seconds < 86400) return absl::StrCat(seconds / 3600, "h");
  return absl::StrCat(seconds / 86400, "d");
}

std::string CellText(const MachineRow& row, Column column, absl::Time now) {
  auto or_dash = [](const std::string& text) { return text.empty() ? std::string("-") : text; };
  switch (column) {
    case Column::kContext:
      return or_dash(row.context);
    case Column::kTarget:
      return row.target;
    case Column::kNode:
      return or_dash(row.node);
    case Column::kStage:
      // A failure code takes the place of the stage, so sorting and filtering by this column see
      // the code as well.
      return row.failure.empty() ? or_dash(row.stage) : row.failure;
    case Column::kReady:
      // Readiness never heard is "-", while a stale one is "?" because the old value may no longer
      // hold.
      if (!row.ready) return "-";
      if (row.stale) return "?";
      return *row.ready ? "true" : "false";
    case Column::kCpu:
      return Percent(row.cpu_percent);
    case Column::kLoad:
      return row.load_1 ? output::FormatFixed(*row.load_1, 2) : "-";
    case Column::kMemory:
      return Percent(row.memory_percent);
    case Column::kDisk:
      return Percent(row.disk_percent);
    case Column::kK3s:
      return or_dash(row.k3s_phase);
    case Column::kAge:
      return AgeText(row.answered, now);
  }
  return "";
}

bool MatchesFilter(const MachineRow& row, std::string_view filter, absl::Time now) {
  if (filter.empty()) return true;
  const std::string wanted = absl::AsciiStrToLower(std::string(filter));
  for (int c = 0; c < kColumnCount; ++c) {
    // Matching ignores ASCII case and includes the placeholders, so the filter "-" finds rows with
    // a missing cell.
    if (absl::StrContains(absl::AsciiStrToLower(CellText(row, static_cast<Column>(c), now)),
                          wanted)) {
      return true;
    }
  }
  return false;
}

std::vector<size_t> VisibleOrder(const std::vector<MachineRow>& rows, std::string_view filter,
                                 Column key, bool reversed, absl::Time now) {
  std::vector<size_t> order;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (MatchesFilter(rows[i], filter, now)) order.push_back(i);
  }
  // -1, 0 or 1 as `a` comes before, with or after `b` by the key alone.
  auto compare_key = [&](const MachineRow& a, const MachineRow& b) -> int {
    if (IsNumeric(key)) {
      std::optional<double> x = SortNumber(a, key), y = SortNumber(b, key);
      // Returning before `reversed` is applied is what keeps missing values at the end.
      if (!x || !y) return x ? -1 : (y ? 1 : 0);  // missing values last either way
      int order = *x < *y ? -1 : (*y < *x ? 1 : 0);
      return reversed ? -order : order;
    }
    const std::string x = CellText(a, key, now), y = CellText(b, key, now);
    // Node names go by natural order, so "node2" precedes "node10"; other text columns compare
    // byte by byte.
    int order = key == Column::kNode ? CompareNatural(x, y) : (x < y ? -1 : (y < x ? 1 : 0));
    return reversed ? -order : order;
  };
  std::stable_sort(order.begin(), order.end(), [&](size_t i, size_t j) {
    // Ties on the key fall back to context and target, always ascending even when reversed, so
    // rows with equal values do not swap places between refreshes.
    if (int by_key = compare_key(rows[i], rows[j])) return by_key < 0;
    return std::tie(rows[i].context, rows[i].target) < std::tie(rows[j].context, rows[j].target);
  });
  return order;
}

// Wraps from the last column to the first. Skipping CONTEXT straight to TARGET relies on the two
// being neighbours in the enum.
Column NextSortColumn(Column key, bool with_context) {
  Column next = static_cast<Column>((static_cast<int>(key) + 1) % kColumnCount);
  if (next == Column::kContext && !with_context) return Column::kTarget;
  return next;
}

}  // namespace nimb::dashboard
