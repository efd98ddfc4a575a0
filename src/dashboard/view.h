// The dashboard's view of its machines as plain state, apart from any
// terminal: the sort, the filter and its editing, the selected machine
// (kept by its context and target while rows move), which rows a table of
// the terminal's height shows, pause, help and the detail; and what each
// key does to them.
//
// Thread-safety: a plain value, used from the view's thread only.
#ifndef NIMB_DASHBOARD_VIEW_H_
#define NIMB_DASHBOARD_VIEW_H_

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "src/dashboard/rows.h"

namespace nimb::dashboard {

// A key as the view understands it; the screen maps the terminal's keys
// to these and leaves out the others.
struct Key {
  enum Kind {
    kCharacter,  // printable ASCII
    kUp,
    kDown,
    kPageUp,
    kPageDown,
    kHome,
    kEnd,
    kEnter,
    kEscape,
    kBackspace,
    kInterrupt,  // Ctrl-C
  };
  Kind kind = kCharacter;
  char character = 0;  // for kCharacter

  static Key Of(char character) { return {kCharacter, character}; }
  bool operator==(const Key&) const = default;
};

// What a key asks of the loop beyond changing the view.
enum class KeyAction { kStay, kQuit, kOpenDetail, kCloseDetail, kNextLog };

// The rows the table shows: positions [first, first + shown) of the
// visible order, and when `hidden` is not zero a last line that counts the
// rows left out.
struct Window {
  size_t first = 0;
  size_t shown = 0;
  size_t hidden = 0;

  bool operator==(const Window&) const = default;
};

class View {
 public:
  // `with_context`: the rows name their contexts, and CONTEXT is a sort
  // column. `interval`: of the metrics, for when a machine is stale.
  View(bool with_context, absl::Duration interval);

  // Takes the rows (in the feed's order) as they are at `now`; the
  // selection stays on its machine wherever it moves.
  void SetRows(std::vector<MachineRow> rows, absl::Time now);
  // Orders and filters the rows again at `now`, as ages and staleness
  // move with time. A paused view stays at the moment it was paused: its
  // rows are kept as they were, not judged stale for the pause.
  void Refresh(absl::Time now);
  // The table has room for `height` lines (at least one).
  void Resize(size_t height);
  // Applies `key`; what it asks beyond that is returned.
  KeyAction Press(Key key);

  const std::vector<MachineRow>& rows() const { return rows_; }
  // The visible rows, as indices into rows(), in their order.
  const std::vector<size_t>& order() const { return order_; }
  // The selection's position in order(); 0 when nothing is visible.
  size_t selected() const { return selected_; }
  Window window() const;

  bool with_context() const { return with_context_; }
  Column sort() const { return sort_; }
  bool reversed() const { return reversed_; }
  const std::string& filter() const { return filter_; }
  bool editing_filter() const { return editing_filter_; }
  bool paused() const { return paused_; }
  // The moment the rows are shown at (ages, staleness): the last refresh,
  // or while paused the last one before the pause.
  absl::Time now() const { return now_; }
  bool help() const { return help_; }
  bool detail() const { return detail_; }

 private:
  KeyAction PressInList(Key key);
  KeyAction PressInDetail(Key key);
  void EditFilter(Key key);
  // Orders the rows again and selects the machine selected before, if it
  // is still visible, else whatever is at the same position.
  void Reorder();
  // Selects the row at `position` of the order, or the nearest one.
  void Select(size_t position);
  // Moves the window so that it shows the selection and as many rows as
  // fit.
  void Fit();
  // How many rows the window shows.
  size_t Shown() const;

  const bool with_context_;
  const absl::Duration interval_;
  std::vector<MachineRow> rows_;
  std::vector<size_t> order_;
  absl::Time now_ = absl::UnixEpoch();
  Column sort_ = Column::kTarget;
  bool reversed_ = false;
  std::string filter_;
  bool editing_filter_ = false;
  bool paused_ = false;
  bool help_ = false;
  bool detail_ = false;
  size_t height_ = 1;
  size_t selected_ = 0;
  size_t top_ = 0;  // the first position of the order on screen
  // The selected machine as (context, target): one address may be a
  // target of several contexts.
  std::optional<std::pair<std::string, std::string>> selected_machine_;
};

}  // namespace nimb::dashboard

#endif  // NIMB_DASHBOARD_VIEW_H_
