#include "src/cli/status_watch.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "src/base/output.h"
#include "src/base/table_writer.h"
#include "src/cli/status.h"
#include "src/client/fleet.h"
#include "src/client/machine_streams.h"
#include "src/output/cells.h"
#include "src/output/failures.h"
#include "src/output/visible_rows.h"

namespace nimb::cli {
namespace {

namespace mv = machine::v1alpha1;

// At most ten frames a second: faster changes are drawn together.
constexpr absl::Duration kFrameInterval = absl::Milliseconds(100);
// How soon a change of the terminal's size is drawn.
constexpr absl::Duration kResizeCheck = absl::Milliseconds(50);

// The terminal is drawn without line wrapping, so that every line of a
// frame takes exactly one screen row and the next frame can go back over
// it; the cursor is hidden while drawing. Both are undone at the end.
constexpr char kStartDrawing[] = "\x1b[?25l\x1b[?7l";
constexpr char kStopDrawing[] = "\x1b[?7h\x1b[?25h";
constexpr char kClearLineEnd[] = "\x1b[K";
constexpr char kClearBelow[] = "\x1b[J";

// What the targets' threads have seen, for the command's thread to show.
class WatchBoard {
 public:
  // The rows name their contexts when `several` contexts are watched.
  WatchBoard(const std::vector<client::ContextTarget>& targets, bool several) {
    for (const client::ContextTarget& target : targets) {
      rows_.push_back(WatchRow{.target = target.target,
                               .status = std::nullopt,
                               .failure = "",
                               .context = several ? target.context : ""});
    }
  }

  void Update(size_t index, const mv::MachineStatus& status) {
    std::lock_guard lock(mu_);
    rows_[index].status = status;
    rows_[index].failure.clear();
    Changed(index);
  }

  // A failure is recorded once while it stays the same.
  void Fail(size_t index, const Error& err) {
    std::string failure = output::FailureText(err);
    std::lock_guard lock(mu_);
    if (rows_[index].failure == failure) return;
    rows_[index].failure = std::move(failure);
    Changed(index);
  }

  // Wakes WaitForChange, for when `stop` ends.
  void Wake() {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  }

  // Waits until something changed since the last call, `stop` ended or
  // `timeout` passed; true when something changed.
  bool WaitForChange(const Context& stop, absl::Duration timeout = absl::InfiniteDuration()) {
    std::unique_lock lock(mu_);
    auto woken = [&] { return dirty_ || stop.Done(); };
    if (timeout == absl::InfiniteDuration()) {
      changed_.wait(lock, woken);
    } else {
      changed_.wait_for(lock, absl::ToChronoNanoseconds(timeout), woken);
    }
    return std::exchange(dirty_, false);
  }

  std::vector<WatchRow> Rows() const {
    std::lock_guard lock(mu_);
    return rows_;
  }

  // The lines of every change since the last call, in order.
  std::string TakeLines() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  void Changed(size_t index) {  // requires mu_
    lines_ += WatchLine(absl::Now(), rows_[index]);
    dirty_ = true;
    changed_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<WatchRow> rows_;  // guarded by mu_
  std::string lines_;           // guarded by mu_
  bool dirty_ = false;          // guarded by mu_
};

Error PrintLines(const commandtree::CommandEnv& env, const Context& ctx, WatchBoard& board,
                 bool several) {
  if (Error err = WriteTo(env.out, several ? kWatchContextsLineHeader : kWatchLineHeader)) {
    return err;
  }
  while (board.WaitForChange(ctx) || !ctx.Done()) {
    if (Error err = WriteTo(env.out, board.TakeLines())) return err;
  }
  return Error();
}

// Notes SIGWINCH while it lives; the previous handling is restored after.
// A signal handler may only set a lock-free flag, so the drawing loop looks
// at it between frames.
class ResizeNotice {
 public:
  ResizeNotice() {
    struct sigaction action = {};
    action.sa_handler = [](int) { resized_.store(true); };
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGWINCH, &action, &previous_);
  }
  ResizeNotice(const ResizeNotice&) = delete;
  ResizeNotice& operator=(const ResizeNotice&) = delete;
  ~ResizeNotice() { ::sigaction(SIGWINCH, &previous_, nullptr); }

  // True once for every resize since the last call.
  bool Take() { return resized_.exchange(false); }

 private:
  static inline std::atomic<bool> resized_{false};
  struct sigaction previous_ = {};
};

// The rows of the terminal on standard output; 0 when it does not say.
size_t TerminalHeight() {
  winsize size = {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_row;
}

// Each frame goes back over the previous one and clears what is left of
// it, so that the table is redrawn in place. A frame as tall as the screen
// leaves the cursor on its last line, as a line break there would scroll
// the top line away.
Error DrawTable(const commandtree::CommandEnv& env, const Context& ctx, WatchBoard& board) {
  ResizeNotice resize;
  Error err = WriteTo(env.out, kStartDrawing);
  std::string shown;
  size_t line_breaks = 0;  // in the frame on screen
  bool ends_with_break = true;
  absl::Time drawn = absl::InfinitePast();
  for (bool changed = true; !err && !ctx.Done(); changed = board.WaitForChange(ctx, kResizeCheck)) {
    const bool resized = resize.Take();
    if (!changed && !resized) continue;
    // A pause between frames; the loop's condition sees a cancellation.
    (void)ctx.WaitFor(drawn + kFrameInterval - absl::Now());
    std::string table = WatchTable(board.Rows());
    if (table == shown && !resized) continue;
    const size_t height = TerminalHeight();
    const std::vector<std::string> lines = VisibleLines(table, height);
    std::string frame;
    if (line_breaks > 0) frame = absl::StrCat("\r\x1b[", line_breaks, "A");
    ends_with_break = lines.size() < height || height < 2;
    for (size_t i = 0; i < lines.size(); ++i) {
      absl::StrAppend(&frame, lines[i], kClearLineEnd);
      if (i + 1 < lines.size() || ends_with_break) frame += "\n";
    }
    line_breaks = ends_with_break ? lines.size() : lines.size() - 1;
    frame += kClearBelow;
    err = WriteTo(env.out, frame);
    shown = std::move(table);
    drawn = absl::Now();
  }
  return Join({err, WriteTo(env.out, absl::StrCat(ends_with_break ? "" : "\n", kStopDrawing))});
}

}  // namespace

std::string WatchLine(absl::Time time, const WatchRow& row) {
  std::vector<std::string> cells = {
      absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", time, absl::UTCTimeZone())};
  if (!row.context.empty()) cells.push_back(output::PrintableCell(row.context));
  if (row.status && row.failure.empty()) {
    std::vector<std::string> status = StatusCells(row.target, *row.status);
    cells.insert(cells.end(), status.begin(), status.end());
  } else {
    cells.insert(cells.end(), {output::PrintableCell(row.target), row.failure});
  }
  return absl::StrCat(absl::StrJoin(cells, "  "), "\n");
}

std::string WatchTable(const std::vector<WatchRow>& rows) {
  // A failure takes the place of the status cells without widening their
  // columns: its row is laid out with empty cells, then everything after
  // the TARGET column is replaced by the failure.
  const bool several =
      std::ranges::any_of(rows, [](const WatchRow& row) { return !row.context.empty(); });
  const std::string context_header = several ? "CONTEXT\t" : "";
  auto context_cell = [several](const WatchRow& row) {
    return several ? absl::StrCat(output::PrintableCell(row.context), "\t") : "";
  };
  std::ostringstream table, targets;
  TableWriter table_writer(table), target_writer(targets);
  table_writer.Write(absl::StrCat(context_header, kStatusHeader));
  target_writer.Write(absl::StrCat(context_header, "TARGET\t\n"));
  for (const WatchRow& row : rows) {
    if (row.status && row.failure.empty()) {
      table_writer.Write(absl::StrCat(
          context_cell(row), absl::StrJoin(StatusCells(row.target, *row.status), "\t"), "\n"));
    } else {
      table_writer.Write(
          absl::StrCat(context_cell(row), output::PrintableCell(row.target), "\t\t\t\t\t\n"));
    }
    target_writer.Write(absl::StrCat(context_cell(row), output::PrintableCell(row.target), "\t\n"));
  }
  // Into strings: the layout cannot fail.
  (void)table_writer.Flush();
  (void)target_writer.Flush();
  std::vector<std::string> lines = absl::StrSplit(table.str(), '\n');
  std::vector<std::string> padded_targets = absl::StrSplit(targets.str(), '\n');
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].status && rows[i].failure.empty()) continue;
    lines[i + 1] = padded_targets[i + 1] + rows[i].failure;
  }
  return absl::StrJoin(lines, "\n");
}

std::vector<std::string> VisibleLines(const std::string& table, size_t height) {
  std::vector<std::string> lines = absl::StrSplit(table, '\n', absl::SkipEmpty());
  if (height < 2 || lines.size() <= height) return lines;
  // The header, then the rows that fit below it and the line that counts
  // the others.
  const size_t rows = lines.size() - 1;
  const size_t shown = output::RowsShown(rows, height - 1);
  lines.resize(shown + 1);
  lines.push_back(output::MoreMachines(rows - shown));
  return lines;
}

Error RunStatusWatch(const commandtree::CommandEnv& env, const runner::FleetProvider& provider,
                     bool terminal) {
  Expected<std::unique_ptr<client::Fleet>> fleet = provider();
  if (!fleet) return fleet.error();
  const std::vector<client::ContextTarget> targets = (*fleet)->Targets();
  const bool several = (*fleet)->members().size() > 1;
  WatchBoard board(targets, several);
  auto [watch, stop] = Context::WithCancel(env.ctx);
  watch.OnCancel([&board] { board.Wake(); });
  Error err;
  {
    client::Follower follower(watch, **fleet, client::StatusFollowOptions());
    for (size_t i = 0; i < targets.size(); ++i) {
      client::FollowStatus(
          follower, targets[i],
          [&board, i](const mv::MachineStatus& status) { board.Update(i, status); },
          [&board, i](const Error& err) { board.Fail(i, err); });
    }
    err = terminal ? DrawTable(env, watch, board) : PrintLines(env, watch, board, several);
    stop();
  }
  return Join({err, (*fleet)->Close()});
}

}  // namespace nimb::cli
