/*
 * Turns new rows, height changes and keys into a sorted and filtered order, a selection and a
 * scrolled window over it. Rows come in through SetRows and Refresh; keys come through Press,
 * which hands them to the filter editor, the detail or the list. A change of rows, filter or sort
 * goes through Reorder, which finds the selected machine again and calls Select, and Select ends
 * in Fit to scroll. The order holds indices into rows_, so it has to be rebuilt whenever rows_ is
 * replaced.
 */
#include "src/dashboard/view.h"

#include <algorithm>

#include "src/output/visible_rows.h"

namespace nimb::dashboard {
namespace {

bool Quits(Key key) { return key == Key::Of('q') || key.kind == Key::kInterrupt; }

}  // namespace

View::View(bool with_context, absl::Duration interval)
    : with_context_(with_context), interval_(interval) {}

void View::SetRows(std::vector<MachineRow> rows, absl::Time now) {
  rows_ = std::move(rows);
  Refresh(now);
}

void View::Refresh(absl::Time now) {
  // Only the moment is frozen by a pause: rows set meanwhile are still taken in, but judged at
  // that moment until the first Refresh after resuming.
  if (!paused_) now_ = now;
  MarkStale(rows_, now_, interval_);
  Reorder();
}

void View::Resize(size_t height) {
  height_ = std::max<size_t>(1, height);
  Fit();
}

size_t View::Shown() const {
  // A table of one line shows the selection rather than the count alone.
  return std::max(output::RowsShown(order_.size(), height_), std::min<size_t>(order_.size(), 1));
}

Window View::window() const {
  const size_t count = order_.size();
  const size_t shown = Shown();
  // The count needs a line of its own.
  const size_t hidden = shown < height_ ? count - shown : 0;
  return {.first = top_, .shown = shown, .hidden = hidden};
}

KeyAction View::Press(Key key) {
  // The filter editor comes first so that q, p and ? are text while it is open. Help comes next,
  // so the key that closes it does nothing else unless it quits.
  if (editing_filter_) {
    EditFilter(key);
    return KeyAction::kStay;
  }
  if (help_) {
    help_ = false;
    return Quits(key) ? KeyAction::kQuit : KeyAction::kStay;
  }
  if (Quits(key)) return KeyAction::kQuit;
  if (key == Key::Of('p')) {
    paused_ = !paused_;
    return KeyAction::kStay;
  }
  if (key == Key::Of('?')) {
    help_ = true;
    return KeyAction::kStay;
  }
  return detail_ ? PressInDetail(key) : PressInList(key);
}

KeyAction View::PressInList(Key key) {
  // A page is the full height, the count's line included: at height 4 with 3 rows shown, page down
  // goes from position 0 to 4.
  const size_t page = height_;
  switch (key.kind) {
    case Key::kUp:
      Select(selected_ > 0 ? selected_ - 1 : 0);
      return KeyAction::kStay;
    case Key::kDown:
      Select(selected_ + 1);
      return KeyAction::kStay;
    case Key::kPageUp:
      // Compares before subtracting, as size_t would wrap below zero; moves past the end are left
      // to Select's clamp.
      Select(selected_ > page ? selected_ - page : 0);
      return KeyAction::kStay;
    case Key::kPageDown:
      Select(selected_ + page);
      return KeyAction::kStay;
    case Key::kHome:
      Select(0);
      return KeyAction::kStay;
    case Key::kEnd:
      Select(order_.empty() ? 0 : order_.size() - 1);
      return KeyAction::kStay;
    case Key::kEnter:
      if (order_.empty()) return KeyAction::kStay;
      detail_ = true;
      return KeyAction::kOpenDetail;
    case Key::kEscape:
      filter_.clear();
      Reorder();
      return KeyAction::kStay;
    case Key::kCharacter:
      break;
    default:
      return KeyAction::kStay;
  }
  switch (key.character) {
    case 'k':
      return PressInList({Key::kUp});
    case 'j':
      return PressInList({Key::kDown});
    case '/':
      editing_filter_ = true;
      break;
    case 's':
      sort_ = NextSortColumn(sort_, with_context_);
      Reorder();
      break;
    case 'S':
      reversed_ = !reversed_;
      Reorder();
      break;
    default:
      break;
  }
  return KeyAction::kStay;
}

KeyAction View::PressInDetail(Key key) {
  if (key.kind == Key::kEscape) {
    detail_ = false;
    return KeyAction::kCloseDetail;
  }
  return key == Key::Of('l') ? KeyAction::kNextLog : KeyAction::kStay;
}

void View::EditFilter(Key key) {
  switch (key.kind) {
    case Key::kEscape:
      filter_.clear();
      editing_filter_ = false;
      break;
    case Key::kEnter:
      editing_filter_ = false;
      break;
    case Key::kBackspace:
      if (!filter_.empty()) filter_.pop_back();
      break;
    case Key::kCharacter:
      filter_.push_back(key.character);
      break;
    default:
      break;
  }
  // Every edit starts again at the first row.
  selected_machine_.reset();
  // Works only with the reset above: otherwise Reorder would find the old machine again and ignore
  // this position.
  selected_ = 0;
  Reorder();
}

void View::Reorder() {
  order_ = VisibleOrder(rows_, filter_, sort_, reversed_, now_);
  // The fallback when the machine is filtered out or gone; Select clamps it to the new order.
  size_t position = selected_;
  if (selected_machine_) {
    for (size_t i = 0; i < order_.size(); ++i) {
      const MachineRow& row = rows_[order_[i]];
      if (row.context == selected_machine_->first && row.target == selected_machine_->second) {
        position = i;
        break;
      }
    }
  }
  Select(position);
}

void View::Select(size_t position) {
  if (order_.empty()) {
    selected_ = 0;
    selected_machine_.reset();
  } else {
    selected_ = std::min(position, order_.size() - 1);
    const MachineRow& row = rows_[order_[selected_]];
    selected_machine_.emplace(row.context, row.target);
  }
  Fit();
}

void View::Fit() {
  const size_t count = order_.size();
  const size_t shown = Shown();
  if (shown >= count) {
    top_ = 0;
    return;
  }
  if (selected_ < top_) top_ = selected_;
  // Scrolls just far enough to make the selection the last row shown: selected 4 with 3 shown
  // gives 4 - 3 + 1 = 2.
  if (selected_ >= top_ + shown) top_ = selected_ - shown + 1;
  // Keeps the window full near the end: with 10 rows, growing from 3 shown to 5 pulls top_ from 7
  // back to 5.
  top_ = std::min(top_, count - shown);
}

}  // namespace nimb::dashboard
