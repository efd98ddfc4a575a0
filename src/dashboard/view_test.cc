/*
 * Drives a View without a terminal, through fixed rows, keys and made-up times, and checks the
 * state it exposes. A table of cases replays short sequences of keys and resizes on ten machines
 * and compares selection, window, filter, sort and the last action. The other tests cover the
 * toggles, a selection that follows its machine by context, and staleness with and without a
 * pause. Time is passed in as a value, so no test waits or depends on the clock.
 */
#include "src/dashboard/view.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"

namespace nimb::dashboard {
namespace {

const absl::Time kNow = absl::FromUnixSeconds(1'700'000'000);
// Staleness is judged against this interval, so the offsets from kNow in the tests below are
// chosen as multiples of it or a second or so around it.
constexpr absl::Duration kInterval = absl::Seconds(2);

// host-00 to host-09 on node-1 to node-10, all ready.
std::vector<MachineRow> TenMachines() {
  std::vector<MachineRow> rows;
  for (int i = 0; i < 10; ++i) {
    MachineRow row;
    row.target = absl::StrCat("host-0", i);
    // Numbered to 10 so that numeric and text order differ: reversed by number, node-10 (host-09)
    // comes first, while as text node-9 would.
    row.node = absl::StrCat("node-", i + 1);
    row.stage = "RUNNING";
    row.ready = true;
    // Answered at kNow itself, so at kNow no row is stale; tests age the rows by moving the view's
    // time on.
    row.answered = kNow;
    rows.push_back(row);
  }
  return rows;
}

// One step of a sequence: a key, or the table's new height.
struct Step {
  // When empty, the step is a resize and `height` applies; otherwise `height` is ignored.
  std::optional<Key> key;
  size_t height = 0;
};
Step Press(Key key) { return {.key = key, .height = 0}; }
Step Press(char character) { return Press(Key::Of(character)); }
Step Resize(size_t height) { return {.key = std::nullopt, .height = height}; }

const Step kUp = Press(Key{Key::kUp}), kDown = Press(Key{Key::kDown}),
           kPageUp = Press(Key{Key::kPageUp}), kPageDown = Press(Key{Key::kPageDown}),
           kHome = Press(Key{Key::kHome}), kEnd = Press(Key{Key::kEnd}),
           kEnter = Press(Key{Key::kEnter}), kEscape = Press(Key{Key::kEscape}),
           kBackspace = Press(Key{Key::kBackspace}), kCtrlC = Press(Key{Key::kInterrupt});

std::string SelectedTarget(const View& view) {
  // A filter may leave nothing visible, and selected() is then 0, which would index past the end
  // of an empty order.
  if (view.order().empty()) return "";
  return view.rows()[view.order()[view.selected()]].target;
}

TEST(View, KeySequences) {
  struct Case {
    const char* name;
    std::vector<Step> steps;  // on a table of 4 lines: 3 rows and the count
    std::string selected;
    Window window;
    // The defaults from here down describe an untouched view, so a case spells out only the fields
    // up to the last one its keys change.
    std::string filter = "";
    bool editing = false;
    Column sort = Column::kTarget;
    bool reversed = false;
    // What the last key returned; a resize leaves it alone, and a case without keys expects kStay.
    KeyAction last = KeyAction::kStay;
  };
  // Windows read as first, shown, hidden. Four downs select position 4, and a window of 3 rows
  // must then start at 4 - 3 + 1 = 2, with 10 - 3 = 7 hidden. Three downs move the start to 1, and
  // the up after them returns to position 2, still on screen, so the start stays at 1. On one line
  // the selected row takes the place of the count, so hidden is 0 although nine rows are left out.
  const Case cases[] = {
      {"nothing pressed", {}, "host-00", {0, 3, 7}},
      {"down and up", {kDown, kDown, kDown, kUp}, "host-02", {1, 3, 7}},
      {"j and k", {Press('j'), Press('j'), Press('k')}, "host-01", {0, 3, 7}},
      {"up at the top stays", {kUp, Press('k')}, "host-00", {0, 3, 7}},
      {"down past the window scrolls", {kDown, kDown, kDown, kDown}, "host-04", {2, 3, 7}},
      {"down at the bottom stays", {kEnd, kDown}, "host-09", {7, 3, 7}},
      {"page down by the table's height", {kPageDown}, "host-04", {2, 3, 7}},
      {"page down stops at the last", {kPageDown, kPageDown, kPageDown}, "host-09", {7, 3, 7}},
      {"page up", {kEnd, kPageUp}, "host-05", {5, 3, 7}},
      {"page up stops at the first", {kDown, kPageUp}, "host-00", {0, 3, 7}},
      {"end and home", {kEnd, kHome}, "host-00", {0, 3, 7}},
      {"a filter typed and kept",
       {Press('/'), Press('0'), Press('7'), kEnter},
       "host-07",
       {0, 1, 0},
       "07"},
      {"keys are text while the filter is typed",
       {Press('/'), Press('q'), Press('j'), Press('s')},
       "",
       {0, 0, 0},
       "qjs",
       true},
      {"backspace",
       {Press('/'), Press('0'), Press('7'), Press('x'), kBackspace},
       "host-07",
       {0, 1, 0},
       "07",
       true},
      {"backspace on nothing", {Press('/'), kBackspace}, "host-00", {0, 3, 7}, "", true},
      {"escape drops the filter being typed",
       {kDown, Press('/'), Press('7'), kEscape},
       "host-00",
       {0, 3, 7}},
      {"escape in the list drops the filter, the machine stays selected",
       {Press('/'), Press('0'), Press('7'), kEnter, kEscape},
       "host-07",
       {5, 3, 7}},
      {"a filter edit starts at the first row",
       {kEnd, Press('/'), Press('0')},
       "host-00",
       {0, 3, 7},
       "0",
       true},
      {"sort by the next column", {Press('s')}, "host-00", {0, 3, 7}, "", false, Column::kNode},
      {"sort cycles past the last column without CONTEXT",
       std::vector<Step>(10, Press('s')),
       "host-00",
       {0, 3, 7}},
      {"reversed, the machine stays selected",
       {Press('S')},
       "host-00",
       {7, 3, 7},
       "",
       false,
       Column::kTarget,
       true},
      {"NODE reversed keeps numbers in order",
       {Press('s'), Press('S'), kHome},
       "host-09",
       {0, 3, 7},
       "",
       false,
       Column::kNode,
       true},
      {"a taller table shows every row again",
       {kEnd, Resize(2), Resize(20)},
       "host-09",
       {0, 10, 0}},
      {"a shorter table keeps the selection on screen", {kEnd, Resize(6)}, "host-09", {5, 5, 5}},
      {"a table of one line shows the selection alone", {kDown, Resize(1)}, "host-01", {1, 1, 0}},
      {"enter opens the detail",
       {kDown, kEnter},
       "host-01",
       {0, 3, 7},
       "",
       false,
       Column::kTarget,
       false,
       KeyAction::kOpenDetail},
      {"the detail keeps the list's keys to itself",
       {kEnter, kDown, Press('l')},
       "host-00",
       {0, 3, 7},
       "",
       false,
       Column::kTarget,
       false,
       KeyAction::kNextLog},
      {"escape closes the detail",
       {kEnter, kEscape},
       "host-00",
       {0, 3, 7},
       "",
       false,
       Column::kTarget,
       false,
       KeyAction::kCloseDetail},
      {"q quits",
       {Press('q')},
       "host-00",
       {0, 3, 7},
       "",
       false,
       Column::kTarget,
       false,
       KeyAction::kQuit},
      {"ctrl-c quits",
       {kCtrlC},
       "host-00",
       {0, 3, 7},
       "",
       false,
       Column::kTarget,
       false,
       KeyAction::kQuit},
      {"the help swallows the next key", {Press('?'), kDown}, "host-00", {0, 3, 7}},
      {"q quits from the help",
       {Press('?'), Press('q')},
       "host-00",
       {0, 3, 7},
       "",
       false,
       Column::kTarget,
       false,
       KeyAction::kQuit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    View view(/*with_context=*/false, kInterval);
    // A view starts with a height of 1; the cases' windows are worked out for 4.
    view.Resize(4);
    view.SetRows(TenMachines(), kNow);
    KeyAction last = KeyAction::kStay;
    for (const Step& step : c.steps) {
      if (step.key) {
        last = view.Press(*step.key);
      } else {
        view.Resize(step.height);
      }
    }
    EXPECT_EQ(SelectedTarget(view), c.selected);
    EXPECT_EQ(view.window(), c.window)
        << view.window().first << " " << view.window().shown << " " << view.window().hidden;
    EXPECT_EQ(view.filter(), c.filter);
    EXPECT_EQ(view.editing_filter(), c.editing);
    EXPECT_EQ(view.sort(), c.sort);
    EXPECT_EQ(view.reversed(), c.reversed);
    EXPECT_EQ(last, c.last);
  }
}

// Follows one view through all its toggles, so each step relies on the state the one before it
// left: the view is still paused when the detail opens and closes.
TEST(View, PauseHelpAndDetailAreToggled) {
  View view(false, kInterval);
  view.SetRows(TenMachines(), kNow);
  view.Press(Key::Of('p'));
  EXPECT_TRUE(view.paused());
  view.Press(Key::Of('?'));
  EXPECT_TRUE(view.help());
  view.Press(Key::Of('p'));  // closes the help only
  EXPECT_FALSE(view.help());
  EXPECT_TRUE(view.paused());
  EXPECT_EQ(view.Press(Key{Key::kEnter}), KeyAction::kOpenDetail);
  EXPECT_TRUE(view.detail());
  view.Press(Key{Key::kEscape});
  EXPECT_FALSE(view.detail());
  // Nothing to open when no machine is visible.
  view.Press(Key::Of('/'));
  // No row matches z, so the order is empty from here on.
  view.Press(Key::Of('z'));
  // This Enter only ends the typing; the next one reaches the list, where Enter on an empty order
  // must not open a detail.
  view.Press(Key{Key::kEnter});
  EXPECT_EQ(view.Press(Key{Key::kEnter}), KeyAction::kStay);
  EXPECT_FALSE(view.detail());
}

// One address is a target of two contexts: the selection is the machine
// of its context, whether rows change or move.
TEST(View, TheSelectionIsAMachineOfItsContext) {
  // Two rows share a target and differ in context, so a selection kept by target alone could not
  // tell them apart. The third row's CPU stays at 50, above every value passed for the other two.
  auto rows = [](double cpu_a, double cpu_b) {
    std::vector<MachineRow> rows(3);
    rows[0].context = "a";
    rows[0].target = "10.0.0.1:50000";
    rows[0].cpu_percent = cpu_a;
    rows[1].context = "b";
    rows[1].target = "10.0.0.1:50000";
    rows[1].cpu_percent = cpu_b;
    rows[2].context = "b";
    rows[2].target = "10.0.0.2:50000";
    rows[2].cpu_percent = 50;
    return rows;
  };
  auto selected_context = [](const View& view) {
    return view.rows()[view.order()[view.selected()]].context;
  };
  View view(/*with_context=*/true, kInterval);
  view.Resize(10);
  view.SetRows(rows(10, 20), kNow);
  ASSERT_EQ(SelectedTarget(view), "10.0.0.1:50000");
  EXPECT_EQ(selected_context(view), "a");
  // New values in the same order: the selection must hold although each row object was replaced.
  view.SetRows(rows(11, 21), kNow);
  EXPECT_EQ(selected_context(view), "a");
  EXPECT_EQ(view.selected(), 0u);

  // By CPU, the machine of context a moves below the one of context b.
  while (view.sort() != Column::kCpu) view.Press(Key::Of('s'));
  // Sorting kept the selection on context a, so Home gives a known start. The CPU order is 11 (a),
  // 21 (b), 50, and one step down lands on b.
  view.Press(Key{Key::kHome});
  view.Press(Key{Key::kDown});
  EXPECT_EQ(selected_context(view), "b");
  // Now the order is 10 (b), 30 (a), 50. The selection has to follow b from position 1 to 0; one
  // kept by position would have switched to a.
  view.SetRows(rows(30, 10), kNow);
  EXPECT_EQ(selected_context(view), "b");
  EXPECT_EQ(SelectedTarget(view), "10.0.0.1:50000");
  EXPECT_EQ(view.selected(), 0u);
}

TEST(View, AMachineThatStopsAnsweringShowsItsReadinessStale) {
  View view(false, kInterval);
  std::vector<MachineRow> rows = TenMachines();
  view.SetRows(rows, kNow);
  EXPECT_EQ(CellText(view.rows()[0], Column::kReady, kNow), "true");
  // Failing since its last answer.
  rows[0].failure = "Unavailable";
  // Only the first row has a failure, so its cell must change at once, with no time passed, while
  // its neighbour's does not.
  view.SetRows(rows, kNow);
  EXPECT_EQ(CellText(view.rows()[0], Column::kReady, kNow), "?");
  EXPECT_EQ(CellText(view.rows()[1], Column::kReady, kNow), "true");
  // Silent for three intervals, the others too.
  view.Refresh(kNow + 3 * kInterval + absl::Seconds(1));
  // The last answer is now 3 * 2 + 1 = 7 seconds old. CellText is still given kNow, so the
  // question mark comes from the mark Refresh left on the row, not from the time passed here.
  EXPECT_EQ(CellText(view.rows()[1], Column::kReady, kNow), "?");
  // Answering again.
  rows = TenMachines();
  // Answers as recent as the time given to SetRows below, so the marks have to be cleared again.
  for (MachineRow& row : rows) row.answered = kNow + absl::Seconds(7);
  view.SetRows(rows, kNow + absl::Seconds(7));
  EXPECT_EQ(CellText(view.rows()[0], Column::kReady, kNow), "true");
}

// A pause keeps the rows as they were when it began, however long it
// lasts; resuming judges them at the time again.
TEST(View, APausedViewKeepsItsRowsAsTheyWere) {
  View view(false, kInterval);
  view.SetRows(TenMachines(), kNow);
  // Moves the view's time one second on before the pause, so that the frozen moment can be told
  // apart from the time of SetRows.
  view.Refresh(kNow + absl::Seconds(1));
  view.Press(Key::Of('p'));
  // Twenty seconds after the last answers, well past the seven that count as stale in the test
  // above.
  const absl::Time later = kNow + 10 * kInterval;
  view.Refresh(later);
  EXPECT_EQ(view.now(), kNow + absl::Seconds(1));
  for (const MachineRow& row : view.rows()) {
    EXPECT_FALSE(row.stale) << row.target;
    EXPECT_EQ(CellText(row, Column::kReady, view.now()), "true");
  }
  // Resuming only clears the flag; the view's time moves with the Refresh that follows.
  view.Press(Key::Of('p'));
  view.Refresh(later);
  EXPECT_EQ(view.now(), later);
  EXPECT_TRUE(view.rows()[0].stale);
}

}  // namespace
}  // namespace nimb::dashboard
