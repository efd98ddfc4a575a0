#include "src/dashboard/screen.h"

#include <curses.h>

#include <algorithm>
#include <clocale>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "src/base/text.h"
#include "src/dashboard/layout.h"
#include "src/output/visible_rows.h"

namespace nimb::dashboard {
namespace {

// How long a key is waited for before the feed is looked at again.
constexpr int kKeyWaitMillis = 100;
// ASCII codes that getch returns as they are, since they have no KEY_ name. kDelete also bounds
// the printable characters in ViewKey.
constexpr int kCtrlC = 3;
constexpr int kEscape = 27;
constexpr int kDelete = 127;
// The header, the column titles and the key line.
constexpr int kChromeLines = 3;

// Starts at 1 because ncurses reserves pair 0 for the default colours.
enum ColorPair : short { kErrorPair = 1, kReadyPair, kHeaderPair };

// Text only: ViewKey passes letters on as plain characters, so a binding changed elsewhere must be
// changed here by hand.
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

// The view's key for an ncurses key, if the view knows it.
std::optional<Key> ViewKey(int key) {
  switch (key) {
    case KEY_UP:
      return Key{Key::kUp};
    case KEY_DOWN:
      return Key{Key::kDown};
    case KEY_PPAGE:
      return Key{Key::kPageUp};
    case KEY_NPAGE:
      return Key{Key::kPageDown};
    case KEY_HOME:
      return Key{Key::kHome};
    case KEY_END:
      return Key{Key::kEnd};
    case '\n':
    case KEY_ENTER:
      return Key{Key::kEnter};
    case kEscape:
      return Key{Key::kEscape};
    // Terminals differ in what their Backspace key sends, so all three codes count as the same
    // key.
    case KEY_BACKSPACE:
    case kDelete:
    case '\b':
      return Key{Key::kBackspace};
    case kCtrlC:
      return Key{Key::kInterrupt};
    default:
      // Only codes 32 to 126 get through, so the cast to char loses nothing. Other codes, such as
      // unlisted function keys, give no key.
      if (key >= ' ' && key < kDelete) return Key::Of(static_cast<char>(key));
      return std::nullopt;
  }
}

// Draws `text` at (y, *x) in `attr`, clipped at the right edge, and moves
// *x past it.
void Put(int y, int* x, std::string_view text, attr_t attr) {
  // What is left of the line may be zero or negative once earlier pieces have filled it. The
  // clipped text is then empty and *x stays put.
  const std::string clipped = ClipToColumns(text, COLS - *x);
  if (clipped.empty()) return;
  // Replaces the attributes of the piece before instead of adding to them, so each caller passes
  // the full set it wants.
  attrset(attr);
  mvaddstr(y, *x, clipped.c_str());
  *x += ColumnsOf(clipped);
}

bool RightAligned(Column column) {
  return column == Column::kCpu || column == Column::kLoad || column == Column::kMemory ||
         column == Column::kDisk || column == Column::kAge;
}

// Pads by screen columns, not bytes: "37.2" in width 5 becomes " 37.2" when right-aligned. Text
// wider than `width` is returned uncut.
std::string Padded(const std::string& text, int width, bool right) {
  const std::string pad(static_cast<size_t>(std::max(0, width - ColumnsOf(text))), ' ');
  return right ? pad + text : text + pad;
}

void DrawHelp() {
  int y = 2;
  for (const char* line : kKeyHelp) {
    int x = 2;
    Put(y++, &x, line, A_NORMAL);
  }
}

void DrawKeyLine(const View& view) {
  int x = 0;
  const int y = LINES - 1;
  // The underscore stands in for the cursor, which Open hides.
  if (view.editing_filter()) {
    Put(y, &x, absl::StrCat("/", view.filter(), "_"), A_BOLD);
    return;
  }
  std::string line =
      absl::StrCat("sort ", std::string(ColumnTitle(view.sort())), view.reversed() ? " ↓" : " ↑");
  if (!view.filter().empty()) {
    absl::StrAppend(&line, " · filter \"", view.filter(), "\" (",
                    Counted(view.order().size(), "row"), ", Esc clears)");
  }
  absl::StrAppend(&line, " · ? keys · q quit");
  Put(y, &x, line, A_NORMAL);
}

// Sends the frame drawn in the back buffer to the terminal at once.
void Present() {
  attrset(A_NORMAL);
  // Only copies the frame into ncurses' virtual screen; doupdate then writes just the cells that
  // differ from what the terminal shows, which avoids flicker.
  wnoutrefresh(stdscr);
  doupdate();
}

}  // namespace

// The ncurses screen on standard output; ended, and the terminal restored,
// when it is destroyed.
struct Screen::Handle {
  // A copy would end and free the same SCREEN a second time.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  explicit Handle(SCREEN* s) : screen(s) {}
  ~Handle() {
    // Must come before delscreen, which frees the data that endwin needs to restore the terminal.
    endwin();
    delscreen(screen);
  }

  // `pair` in colour, `mono` without.
  attr_t Style(ColorPair pair, attr_t mono) const { return color ? COLOR_PAIR(pair) : mono; }

  SCREEN* screen;
  bool color = false;
};

Expected<std::unique_ptr<Screen>> Screen::Open(const ScreenOptions& options) {
  // Wide characters for the sparklines; LC_CTYPE alone so that numbers
  // keep their "." whatever the locale.
  std::setlocale(LC_CTYPE, "");
  // Unlike initscr, which exits the program when the terminal cannot be set up, newterm returns
  // null and the caller gets an error.
  SCREEN* screen = newterm(nullptr, stdout, stdin);
  if (screen == nullptr) {
    return Unexpected(Error::New("dashboard cannot drive this terminal: check TERM"));
  }
  // Owns the screen from here on, so any later way out restores the terminal.
  auto handle = std::make_unique<Handle>(screen);
  cbreak();
  noecho();
  keypad(stdscr, TRUE);
  curs_set(0);
  // With keypad on, ncurses holds an Esc back to see whether a longer key sequence follows. 25 ms
  // keeps Esc quick.
  set_escdelay(25);
  timeout(kKeyWaitMillis);
  handle->color = options.color && has_colors();
  if (handle->color) {
    start_color();
    // Also what makes -1 a valid background in the init_pair calls below.
    use_default_colors();  // the terminal's own background
    init_pair(kErrorPair, COLOR_RED, -1);
    init_pair(kReadyPair, COLOR_GREEN, -1);
    init_pair(kHeaderPair, COLOR_CYAN, -1);
  }
  return std::unique_ptr<Screen>(new Screen(std::move(handle), options));
}

Screen::Screen(std::unique_ptr<Handle> handle, const ScreenOptions& options)
    : handle_(std::move(handle)), options_(options) {}

// Defined here because unique_ptr needs the complete Handle to delete it.
Screen::~Screen() = default;

// Waits at most kKeyWaitMillis. An unknown key still reports `any`, only without a `key`, which
// sets it apart from a wait that ran out.
Input Screen::Read() {
  const int key = getch();
  if (key == ERR) return {};
  if (key == KEY_RESIZE) {
    // The terminal may have dropped what it showed: the next frame is
    // sent whole.
    clearok(curscr, TRUE);
    return {.any = true, .resized = true, .key = std::nullopt};
  }
  return {.any = true, .resized = false, .key = ViewKey(key)};
}

size_t Screen::TableHeight() const {
  // At least one row even on a tiny terminal; a negative difference cast to size_t would be
  // enormous. 24 lines give 21.
  return static_cast<size_t>(std::max(1, LINES - kChromeLines));
}

namespace {

void DrawTitles(const Layout& layout, attr_t style) {
  int x = 0;
  for (const PlacedColumn& placed : layout.columns) {
    if (x > 0) Put(1, &x, std::string(kColumnGap, ' '), A_BOLD);
    std::string title =
        Padded(std::string(ColumnTitle(placed.column)), placed.width, RightAligned(placed.column));
    // Must match the space and sparkline that DrawList adds after these two cells, or later titles
    // drift off their columns.
    if (layout.sparklines && (placed.column == Column::kCpu || placed.column == Column::kMemory)) {
      title += std::string(1 + kSparklineWidth, ' ');
    }
    Put(1, &x, title, A_BOLD | style);
  }
}

}  // namespace

void Screen::DrawList(const View& view, absl::Time now) {
  erase();
  int x = 0;
  Put(0, &x,
      absl::StrCat(StateCounts(view.rows()), " · every ", absl::FormatDuration(options_.interval),
                   view.paused() ? " · paused" : ""),
      A_BOLD);
  if (view.help()) {
    DrawHelp();
  } else {
    const std::vector<size_t>& order = view.order();
    // Widths are measured anew for each frame from the rows in `order`, so filtering can bring
    // back columns that had no room.
    const Layout layout =
        ChooseLayout(NaturalWidths(view.rows(), order, view.with_context(), now), COLS);
    DrawTitles(layout, handle_->Style(kHeaderPair, A_NORMAL));
    if (order.empty() && !view.filter().empty()) {
      x = 0;
      Put(2, &x, absl::StrCat("no machine matches ", Quote(view.filter())), A_NORMAL);
    }
    const Window window = view.window();
    for (size_t i = 0; i < window.shown; ++i) {
      const size_t position = window.first + i;
      const MachineRow& row = view.rows()[order[position]];
      const int y = 2 + static_cast<int>(i);
      const bool selected = position == view.selected();
      const attr_t base = (selected ? A_REVERSE : A_NORMAL) |
                          (Silent(row, now, options_.interval) ? A_DIM : A_NORMAL);
      x = 0;
      for (const PlacedColumn& placed : layout.columns) {
        if (x > 0) Put(y, &x, std::string(kColumnGap, ' '), base);
        const std::string text =
            Padded(CellText(row, placed.column, now), placed.width, RightAligned(placed.column));
        attr_t attr = base;
        if (placed.column == Column::kStage && !row.failure.empty()) {
          attr |= handle_->Style(kErrorPair, A_BOLD);
        } else if (placed.column == Column::kReady && row.stale) {
          attr |= A_DIM;
        } else if (placed.column == Column::kReady && row.ready.value_or(false)) {
          attr |= handle_->Style(kReadyPair, A_NORMAL);
        }
        Put(y, &x, text, attr);
        if (layout.sparklines && placed.column == Column::kCpu) {
          Put(y, &x, " " + Sparkline(row.cpu_history, kSparklineWidth), base);
        } else if (layout.sparklines && placed.column == Column::kMemory) {
          Put(y, &x, " " + Sparkline(row.memory_history, kSparklineWidth), base);
        }
      }
      // Carries the reversed bar of the selected row on to the right edge.
      if (selected) Put(y, &x, std::string(static_cast<size_t>(std::max(0, COLS - x)), ' '), base);
    }
    if (window.hidden > 0) {
      x = 0;
      Put(2 + static_cast<int>(window.shown), &x, output::MoreMachines(window.hidden), A_NORMAL);
    }
  }
  DrawKeyLine(view);
  Present();
}

void Screen::DrawDetail(const View& view, const DetailData& data) {
  erase();
  int x = 0;
  Put(0, &x, absl::StrCat(data.name, view.paused() ? " · paused" : ""), A_BOLD);
  if (view.help()) {
    DrawHelp();
  } else {
    int y = 1;
    const int last = LINES - 1;  // the key line's
    for (const DetailLine& line : DetailLines(data, static_cast<size_t>(std::max(0, last - y)))) {
      // DetailLines returns its section lines even when they exceed the height, so this check
      // keeps them off the key line.
      if (y >= last) break;
      x = 0;
      attr_t attr = A_NORMAL;
      if (line.style == LineStyle::kTitle) attr = A_BOLD | handle_->Style(kHeaderPair, A_NORMAL);
      if (line.style == LineStyle::kError) attr = handle_->Style(kErrorPair, A_BOLD);
      Put(y++, &x, line.text, attr);
    }
  }
  x = 0;
  Put(LINES - 1, &x,
      absl::StrCat("log ", data.log_source, " · l next log · Esc back · ? keys · q quit"),
      A_NORMAL);
  Present();
}

}  // namespace nimb::dashboard
