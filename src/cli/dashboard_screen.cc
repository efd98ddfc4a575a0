/*
 * Runs the dashboard's terminal loop: wait briefly for a key, take newer snapshots, apply the key
 * to the view, then draw one whole frame. RunScreen owns the ViewState and the optional Detail;
 * the key handlers change the view and return a KeyAction for whatever needs the Detail or ends
 * the loop. Drawing goes through Put, which clips at the right edge and advances the column, and
 * ends in Present. Row order is a vector of indices into the view's rows, so it has to be computed
 * again whenever the rows, filter or sort change. Terminal must be open before any drawing, since
 * the curses calls work on its screen.
 */
#include "src/cli/dashboard_screen.h"

#include <curses.h>

#include <clocale>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "src/base/text.h"
#include "src/cli/dashboard_detail.h"
#include "src/cli/dashboard_layout.h"
#include "src/cli/dashboard_rows.h"
#include "src/output/cells.h"
#include "src/output/target_names.h"

namespace nimb::cli::dashboard {
namespace {

// How long a key is waited for before the feed is looked at again.
constexpr int kKeyWaitMillis = 100;
// Changes arriving faster than this are drawn together.
constexpr absl::Duration kFrameInterval = absl::Milliseconds(250);
// Ages are whole seconds: the view is drawn at least this often.
constexpr absl::Duration kAgeRefresh = absl::Seconds(1);
constexpr int kCtrlC = 3;
constexpr int kEscape = 27;
// The header, the column titles and the key line.
constexpr int kChromeLines = 3;

// Numbering starts at 1 because curses reserves pair 0 for the terminal's default colours.
enum ColorPair : short { kErrorPair = 1, kReadyPair, kHeaderPair };

constexpr const char* kKeyHelp[] = {
    "Up Down j k   move the selection",
    "PgUp PgDn     move a page",
    "Home End      first and last row",
    "/             filter rows by text (Esc clears)",
    "s             sort by the next column",
    "S             reverse the sort",
    "Enter         show the selected machine's detail",
    "Esc           back from the detail to the list",
    "l             in the detail: the next log (nimbd, dmesg, k3s)",
    "p             pause and resume",
    "?             show or hide these keys",
    "q Ctrl-C      quit",
};

// The ncurses screen on standard output; ended, and the terminal restored,
// when this goes out of scope on any way out of RunScreen.
class Terminal {
 public:
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal() {
    // endwin has to come first: it restores the terminal modes through the screen that delscreen
    // then frees.
    endwin();
    delscreen(screen_);
  }

  static Expected<std::unique_ptr<Terminal>> Open(bool color) {
    // Wide characters for the sparklines; LC_CTYPE alone so that numbers
    // keep their "." whatever the locale.
    std::setlocale(LC_CTYPE, "");
    // Unlike initscr, which ends the process when it fails, newterm returns null, so the caller
    // gets an ordinary error.
    SCREEN* screen = newterm(nullptr, stdout, stdin);
    if (screen == nullptr) {
      return Unexpected(Error::New("dashboard cannot drive this terminal: check TERM"));
    }
    // Owned from here on, before any mode is changed, so the destructor undoes whatever follows.
    auto terminal = std::unique_ptr<Terminal>(new Terminal(screen));
    cbreak();
    noecho();
    // Arrow and paging keys arrive as single KEY_ codes instead of escape sequences.
    keypad(stdscr, TRUE);
    curs_set(0);
    // An Esc byte may start a key sequence. Waiting only 25 ms for the rest lets a lone Esc act
    // almost at once.
    set_escdelay(25);
    // getch returns ERR after this wait, which lets RunScreen look at the feed and the context
    // without a key press.
    timeout(kKeyWaitMillis);
    terminal->color_ = color && has_colors();
    if (terminal->color_) {
      start_color();
      use_default_colors();  // the terminal's own background
      init_pair(kErrorPair, COLOR_RED, -1);
      init_pair(kReadyPair, COLOR_GREEN, -1);
      init_pair(kHeaderPair, COLOR_CYAN, -1);
    }
    return terminal;
  }

  // `pair` in colour, `mono` without.
  attr_t Style(ColorPair pair, attr_t mono) const { return color_ ? COLOR_PAIR(pair) : mono; }

 private:
  explicit Terminal(SCREEN* screen) : screen_(screen) {}
  SCREEN* screen_;
  bool color_ = false;
};

// What the user has chosen, and the rows on screen.
struct ViewState {
  Column sort = Column::kTarget;
  bool reversed = false;
  std::string filter;
  bool editing_filter = false;
  bool paused = false;
  bool help = false;
  bool detail = false;  // the detail view is open
  size_t selected = 0;  // in the visible order
  size_t top = 0;       // the first visible row on screen
  std::vector<MachineRow> rows;
};

// At least 1 even on a tiny terminal, so paging always moves and the scroll arithmetic has a row
// to work with. With 40 lines the table gets 37 rows.
size_t TableHeight() { return static_cast<size_t>(std::max(1, LINES - kChromeLines)); }

// What a key asks of the loop beyond changing the view's state.
enum class KeyAction { kStay, kQuit, kOpenDetail, kCloseDetail, kNextLog };

// Edits the filter being typed.
void EditFilter(int key, ViewState& view) {
  // Esc drops the filter and Enter keeps it; both end the editing.
  if (key == kEscape) {
    view.filter.clear();
    view.editing_filter = false;
  } else if (key == '\n' || key == KEY_ENTER) {
    view.editing_filter = false;
  } else if (key == KEY_BACKSPACE || key == 127 || key == '\b') {
    // Only ASCII is ever added below, so removing one byte removes one character.
    if (!view.filter.empty()) view.filter.pop_back();
  } else if (key >= ' ' && key < 127) {
    view.filter.push_back(static_cast<char>(key));
  }
  // The visible rows may have changed, so the selection returns to the first. RunScreen then reads
  // the selected target anew from this index.
  view.selected = 0;
}

KeyAction HandleListKey(int key, ViewState& view, size_t visible, bool with_context) {
  // `visible` is unsigned: without the zero case an empty list would wrap to a huge index.
  const size_t last = visible == 0 ? 0 : visible - 1;
  const size_t page = TableHeight();
  switch (key) {
    case KEY_UP:
    case 'k':
      view.selected = view.selected > 0 ? view.selected - 1 : 0;
      break;
    case KEY_DOWN:
    case 'j':
      view.selected = std::min(view.selected + 1, last);
      break;
    case KEY_PPAGE:
      // The comparison guards the unsigned subtraction. With a page of 37, row 50 moves to 13 and
      // row 20 to 0.
      view.selected = view.selected > page ? view.selected - page : 0;
      break;
    case KEY_NPAGE:
      view.selected = std::min(view.selected + page, last);
      break;
    case KEY_HOME:
      view.selected = 0;
      break;
    case KEY_END:
      view.selected = last;
      break;
    case '\n':
    case KEY_ENTER:
      // An empty list has no row for RunScreen to open, so Enter is ignored.
      if (visible > 0) return KeyAction::kOpenDetail;
      break;
    case '/':
      view.editing_filter = true;
      break;
    case kEscape:
      view.filter.clear();
      break;
    case 's':
      view.sort = NextSortColumn(view.sort, with_context);
      break;
    case 'S':
      view.reversed = !view.reversed;
      break;
    default:
      break;
  }
  return KeyAction::kStay;
}

KeyAction HandleDetailKey(int key) {
  switch (key) {
    case kEscape:
      return KeyAction::kCloseDetail;
    case 'l':
      return KeyAction::kNextLog;
    default:
      return KeyAction::kStay;
  }
}

// Applies `key` to the view; keys that open or close the detail, switch
// its log or quit are left to the caller.
KeyAction HandleKey(int key, ViewState& view, size_t visible, bool with_context) {
  // Comes before everything else so that q, p and ? can be typed into the filter instead of acting
  // as commands.
  if (view.editing_filter) {
    EditFilter(key, view);
    return KeyAction::kStay;
  }
  // Any key closes the help and is used up by that, except that q and Ctrl-C also quit.
  if (view.help) {
    view.help = false;
    return key == 'q' || key == kCtrlC ? KeyAction::kQuit : KeyAction::kStay;
  }
  switch (key) {
    case 'q':
    case kCtrlC:
      return KeyAction::kQuit;
    case 'p':
      view.paused = !view.paused;
      return KeyAction::kStay;
    case '?':
      view.help = true;
      return KeyAction::kStay;
    default:
      // Keys above work in both views; the same key can differ below, as Esc closes the detail but
      // clears the filter in the list.
      return view.detail ? HandleDetailKey(key) : HandleListKey(key, view, visible, with_context);
  }
}

// Draws `text` at (y, *x) in `attr`, clipped at the right edge, and moves
// *x past it.
void Put(int y, int* x, std::string_view text, attr_t attr) {
  // At or past the right edge the remaining width is zero or less, the clipped text is empty and
  // *x stays put.
  const std::string clipped = ClipToColumns(text, COLS - *x);
  if (clipped.empty()) return;
  attrset(attr);
  mvaddstr(y, *x, clipped.c_str());
  *x += ColumnsOf(clipped);
}

bool RightAligned(Column column) {
  return column == Column::kCpu || column == Column::kLoad || column == Column::kMemory ||
         column == Column::kDisk || column == Column::kAge;
}

std::string Padded(const std::string& text, int width, bool right) {
  // Padding counts characters, not bytes, so a cell with multibyte text still lines up. Text wider
  // than `width` is left whole.
  const std::string pad(static_cast<size_t>(std::max(0, width - ColumnsOf(text))), ' ');
  return right ? pad + text : text + pad;
}

void DrawTitles(const Layout& layout, const Terminal& terminal) {
  int x = 0;
  for (const PlacedColumn& placed : layout.columns) {
    if (x > 0) Put(1, &x, std::string(kColumnGap, ' '), A_BOLD);
    std::string title =
        Padded(std::string(ColumnTitle(placed.column)), placed.width, RightAligned(placed.column));
    // Blanks over the sparkline and the space before it. TotalWidth and DrawRow use the same
    // condition and width; all three must agree or titles drift from their cells.
    if (layout.sparklines && (placed.column == Column::kCpu || placed.column == Column::kMemory)) {
      title += std::string(1 + kSparklineWidth, ' ');
    }
    Put(1, &x, title, A_BOLD | terminal.Style(kHeaderPair, A_NORMAL));
  }
}

void DrawRow(int y, const MachineRow& row, const Layout& layout, bool selected, bool stale,
             absl::Time now, const Terminal& terminal) {
  // Cells add their own attributes to this base, so a selected or stale row keeps that look under
  // a coloured cell.
  const attr_t base = (selected ? A_REVERSE : A_NORMAL) | (stale ? A_DIM : A_NORMAL);
  int x = 0;
  for (const PlacedColumn& placed : layout.columns) {
    if (x > 0) Put(y, &x, std::string(kColumnGap, ' '), base);
    const std::string text =
        Padded(CellText(row, placed.column, now), placed.width, RightAligned(placed.column));
    attr_t attr = base;
    if (placed.column == Column::kStage && !row.failure.empty()) {
      attr |= terminal.Style(kErrorPair, A_BOLD);
    } else if (placed.column == Column::kReady && row.ready.value_or(false)) {
      attr |= terminal.Style(kReadyPair, A_NORMAL);
    }
    Put(y, &x, text, attr);
    if (layout.sparklines && placed.column == Column::kCpu) {
      Put(y, &x, " " + Sparkline(row.cpu_history, kSparklineWidth), base);
    } else if (layout.sparklines && placed.column == Column::kMemory) {
      Put(y, &x, " " + Sparkline(row.memory_history, kSparklineWidth), base);
    }
  }
  // Carries the reverse video on to the right edge, so the selection is a full bar and not just
  // the cells.
  if (selected) Put(y, &x, std::string(static_cast<size_t>(std::max(0, COLS - x)), ' '), base);
}

void DrawKeyLine(const ViewState& view, size_t visible) {
  int x = 0;
  const int y = LINES - 1;
  if (view.editing_filter) {
    // While typing, the prompt replaces the whole line; the underscore stands in for the cursor
    // that Terminal hides.
    Put(y, &x, absl::StrCat("/", view.filter, "_"), A_BOLD);
    return;
  }
  std::string line =
      absl::StrCat("sort ", std::string(ColumnTitle(view.sort)), view.reversed ? " ↓" : " ↑");
  if (!view.filter.empty()) {
    absl::StrAppend(&line, " · filter \"", view.filter, "\" (", Counted(visible, "row"),
                    ", Esc clears)");
  }
  absl::StrAppend(&line, " · ? keys · q quit");
  Put(y, &x, line, A_NORMAL);
}

void DrawHelp() {
  int y = 2;
  for (const char* line : kKeyHelp) {
    int x = 2;
    Put(y++, &x, line, A_NORMAL);
  }
}

// Sends the frame drawn in the back buffer to the terminal at once.
void Present() {
  // attrset is sticky, so the last Put's attributes are cleared before the next frame starts.
  attrset(A_NORMAL);
  wnoutrefresh(stdscr);
  doupdate();
}

void DrawFrame(ViewState& view, const std::vector<size_t>& order, const ScreenOptions& options,
               bool with_context, absl::Time now, const Terminal& terminal) {
  erase();
  int x = 0;
  Put(0, &x,
      absl::StrCat(StateCounts(view.rows), " · every ", absl::FormatDuration(options.interval),
                   view.paused ? " · paused" : ""),
      A_BOLD);
  if (view.help) {
    DrawHelp();
  } else {
    // Measured over all visible rows, not just those on screen, so scrolling does not change the
    // column widths.
    const Layout layout = ChooseLayout(NaturalWidths(view.rows, order, with_context, now), COLS);
    DrawTitles(layout, terminal);
    const size_t height = TableHeight();
    if (view.selected < view.top) view.top = view.selected;
    // Scrolls just far enough. With a height of 37, top 0 and row 40 selected, top becomes 4 and
    // the selection is the last row drawn.
    if (view.selected >= view.top + height) view.top = view.selected - height + 1;
    for (size_t i = view.top; i < order.size() && i < view.top + height; ++i) {
      const MachineRow& row = view.rows[order[i]];
      // More than three intervals without an answer dims the row, so over 3 s at an interval of 1
      // s. A row still at InfinitePast has no answer to age and is not dimmed.
      const bool stale =
          row.answered != absl::InfinitePast() && now - row.answered > 3 * options.interval;
      DrawRow(2 + static_cast<int>(i - view.top), row, layout, i == view.selected, stale, now,
              terminal);
    }
  }
  DrawKeyLine(view, order.size());
  Present();
}

attr_t LineAttr(LineStyle style, const Terminal& terminal) {
  switch (style) {
    case LineStyle::kTitle:
      return A_BOLD | terminal.Style(kHeaderPair, A_NORMAL);
    case LineStyle::kError:
      return terminal.Style(kErrorPair, A_BOLD);
    default:
      return A_NORMAL;
  }
}

void DrawDetailFrame(const ViewState& view, const DetailData& data, const Terminal& terminal) {
  erase();
  int x = 0;
  Put(0, &x, absl::StrCat(data.name, view.paused ? " · paused" : ""), A_BOLD);
  if (view.help) {
    DrawHelp();
  } else {
    int y = 1;
    const int last = LINES - 1;  // the key line's
    // DetailLines is told how many lines are free between the header and the key line. The check
    // inside still guards the key line if more come back.
    for (const DetailLine& line : DetailLines(data, static_cast<size_t>(std::max(0, last - y)))) {
      if (y >= last) break;
      x = 0;
      Put(y++, &x, line.text, LineAttr(line.style, terminal));
    }
  }
  x = 0;
  Put(LINES - 1, &x,
      absl::StrCat("log ", data.log_source, " · l next log · Esc back · ? keys · q quit"),
      A_NORMAL);
  Present();
}

}  // namespace

Error RunScreen(const Context& ctx, const Feed& feed, client::Fleet& fleet,
                const ScreenOptions& options) {
  Expected<std::unique_ptr<Terminal>> terminal = Terminal::Open(options.color);
  if (!terminal) return terminal.error();
  // Taken once, so a row index from `order` also picks the matching target when a detail is
  // opened.
  const std::vector<client::ContextTarget> targets = fleet.Targets();  // parallel to the rows
  ViewState view;
  uint64_t shown_version = 0;
  view.rows = feed.Snapshot(&shown_version);
  std::unique_ptr<Detail> detail;
  DetailData detail_data;
  uint64_t shown_detail_version = 0;
  // InfinitePast makes the first pass count as due, whatever the clock says.
  absl::Time drawn = absl::InfinitePast();
  // The selection follows its machine when rows move.
  std::string selected_target;
  for (bool redraw = true; !ctx.Done();) {
    const int key = getch();
    const absl::Time now = absl::Now();
    // Pausing holds back new snapshots only; keys and the age refresh still redraw.
    const bool frame_due = !view.paused && now - drawn >= kFrameInterval;
    if (frame_due && feed.Version() != shown_version) {
      view.rows = feed.Snapshot(&shown_version);
      redraw = true;
    }
    if (frame_due && detail && detail->Version() != shown_detail_version) {
      detail_data = detail->Snapshot(&shown_detail_version);
      redraw = true;
    }
    // Stays set until a frame is drawn. A resize arrives from getch as KEY_RESIZE, so it also
    // redraws at once.
    redraw = redraw || key != ERR || now - drawn >= kAgeRefresh;
    if (!redraw) continue;
    // The key is applied to the order of the newest rows, with the selection first moved to
    // wherever its machine now stands.
    std::vector<size_t> order = VisibleOrder(view.rows, view.filter, view.sort, view.reversed, now);
    for (size_t i = 0; i < order.size(); ++i) {
      if (view.rows[order[i]].target == selected_target) view.selected = i;
    }
    switch (key == ERR ? KeyAction::kStay
                       : HandleKey(key, view, order.size(), feed.WithContext())) {
      case KeyAction::kQuit:
        return Error();
      case KeyAction::kOpenDetail: {
        const MachineRow& row = view.rows[order[view.selected]];
        detail = std::make_unique<Detail>(
            ctx, fleet, targets[order[view.selected]],
            output::PrintableCell(output::TargetName(row.context, row.target, feed.WithContext())));
        // Taken at once, so the first detail frame does not show data left from a machine opened
        // earlier.
        detail_data = detail->Snapshot(&shown_detail_version);
        view.detail = true;
        break;
      }
      case KeyAction::kCloseDetail:
        detail.reset();
        view.detail = false;
        break;
      case KeyAction::kNextLog:
        // KeyAction::kNextLog comes only while view.detail is true, and that is set and cleared
        // together with `detail`.
        detail->NextLog();
        detail_data = detail->Snapshot(&shown_detail_version);
        break;
      case KeyAction::kStay:
        break;
    }
    // The key may have changed the filter or the sort, so the earlier order no longer holds.
    order = VisibleOrder(view.rows, view.filter, view.sort, view.reversed, now);
    // A narrower filter can leave the index past the end: with 2 rows left, index 5 becomes 1.
    view.selected = order.empty() ? 0 : std::min(view.selected, order.size() - 1);
    selected_target = order.empty() ? "" : view.rows[order[view.selected]].target;
    if (detail) {
      DrawDetailFrame(view, detail_data, **terminal);
    } else {
      DrawFrame(view, order, options, feed.WithContext(), now, **terminal);
    }
    drawn = now;
    redraw = false;
  }
  return Error();
}

}  // namespace nimb::cli::dashboard
