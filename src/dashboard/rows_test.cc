// The dashboard's parts that need no terminal: states and their counts,
// cells, filter, sort order, layout by width and sparklines, and the lines
// of the detail view.
#include "src/dashboard/rows.h"

#include <gtest/gtest.h>

#include <clocale>

#include "src/base/rpc_status.h"
#include "src/dashboard/detail_lines.h"
#include "src/dashboard/feed.h"
#include "src/dashboard/layout.h"

namespace nimb::dashboard {
namespace {

// Every test counts back from this fixed instant instead of reading the clock, so ages such as
// "1m" come out the same on each run.
const absl::Time kNow = absl::FromUnixSeconds(1700000000);

// Builds a machine that last answered one second before kNow. CPU, load, memory, disk and K3s
// phase stay unset, so a test that needs them sets them itself.
MachineRow Row(std::string target, std::string stage, bool ready, std::string failure = "") {
  MachineRow row;
  row.target = std::move(target);
  // Reads row.target, not the parameter, which has been moved from by now. Target "d" gives node
  // "d-node", the text that the filter case "D-NODE" looks for.
  row.node = row.target + "-node";
  row.stage = std::move(stage);
  row.ready = ready;
  row.failure = std::move(failure);
  row.answered = kNow - absl::Seconds(1);
  return row;
}

// Row d carries stage RUNNING and ready true and still counts as unreachable, because its failure
// wins over both. In the last case the default MachineRow, with no answer and no failure, is the
// one counted as waiting.
TEST(StateCounts, CountsEachStateReadyFirst) {
  struct Case {
    std::vector<MachineRow> rows;
    std::string counts;
  };
  const Case cases[] = {
      {{}, "0 machines"},
      {{Row("a", "RUNNING", true)}, "1 machine · 1 ready"},
      {{Row("a", "RUNNING", true), Row("b", "RUNNING", true), Row("c", "REBOOTING", false),
        Row("d", "RUNNING", true, "Unavailable")},
       "4 machines · 2 ready · 1 rebooting · 1 unreachable"},
      // A failing machine is unreachable whatever it said before; one not
      // heard from yet is waiting; a running machine that is not ready says so.
      {{Row("a", "RUNNING", false), Row("b", "SHUTTING_DOWN", false), MachineRow{}},
       "3 machines · 1 not ready · 1 shutting down · 1 waiting"},
  };
  for (const Case& c : cases) EXPECT_EQ(StateCounts(c.rows), c.counts);
}

TEST(CellText, ShowsFailuresAndMissingValues) {
  MachineRow failing = Row("10.0.0.1:50000", "RUNNING", true, "Unavailable");
  failing.cpu_percent = 37.25;
  failing.load_1 = 1.5;
  // 75 seconds hold one whole minute and the rest is dropped, hence "1m" in the AGE case.
  failing.answered = kNow - absl::Seconds(75);
  struct Case {
    Column column;
    std::string failing, fresh;
  };
  const Case cases[] = {
      {Column::kTarget, "10.0.0.1:50000", "-"},
      {Column::kStage, "Unavailable", "-"},
      {Column::kReady, "true", "-"},
      {Column::kCpu, "37.2", "-"},  // ties to even
      {Column::kLoad, "1.50", "-"},
      {Column::kMemory, "-", "-"},
      {Column::kK3s, "-", "-"},
      {Column::kAge, "1m", "-"},
  };
  MachineRow fresh;
  // The target is set to a dash by hand, so the TARGET case shows only that the text passes
  // through. The dashes expected in the other columns come from values that are missing.
  fresh.target = "-";
  for (const Case& c : cases) {
    EXPECT_EQ(CellText(failing, c.column, kNow), c.failing) << ColumnTitle(c.column);
    EXPECT_EQ(CellText(fresh, c.column, kNow), c.fresh) << ColumnTitle(c.column);
  }
}

// Units are cut off, not rounded: 119 minutes are one whole hour and 49 hours are two whole days.
// The negative age puts the answer three seconds after kNow, as clocks that disagree could, and
// must read "0s" rather than a negative number.
TEST(AgeText, UsesTheLargestWholeUnit) {
  struct Case {
    absl::Duration age;
    std::string text;
  };
  const Case cases[] = {{absl::ZeroDuration(), "0s"}, {absl::Seconds(59), "59s"},
                        {absl::Seconds(60), "1m"},    {absl::Minutes(119), "1h"},
                        {absl::Hours(49), "2d"},      {-absl::Seconds(3), "0s"}};
  for (const Case& c : cases) EXPECT_EQ(AgeText(kNow - c.age, kNow), c.text);
  // InfinitePast is the default of `answered` and stands for a machine never heard from, so it
  // must give a dash and not a huge number of days.
  EXPECT_EQ(AgeText(absl::InfinitePast(), kNow), "-");
}

// Rows for the order tests: c and a tie on CPU, b has no figure yet.
std::vector<MachineRow> OrderRows() {
  // The rows are out of target order on purpose: c, a, b and d have indices 0 to 3, so sorting by
  // target gives 1, 2, 0, 3 and an order that was never sorted cannot pass.
  std::vector<MachineRow> rows = {Row("c", "RUNNING", true), Row("a", "REBOOTING", false),
                                  Row("b", "RUNNING", true, "Unavailable"),
                                  Row("d", "RUNNING", true)};
  rows[0].cpu_percent = 50;
  rows[1].cpu_percent = 50;
  rows[3].cpu_percent = 90;
  return rows;
}

// Traced for CPU reversed: d leads with 90, then a and c tie at 50 and keep target order, and b
// stays last because a missing value does not move with the direction. In the STAGE case b sorts
// by the failure text its cell shows, not by its stage RUNNING. The filter "90.0" finds d through
// the formatted cell, not through the number 90.
TEST(VisibleOrder, SortsByKeyThenTargetWithMissingValuesLast) {
  struct Case {
    Column key;
    bool reversed;
    std::string filter;
    std::vector<size_t> order;  // indices into OrderRows
  };
  const Case cases[] = {
      {Column::kTarget, false, "", {1, 2, 0, 3}},
      {Column::kTarget, true, "", {3, 0, 2, 1}},
      // Ties keep target order in both directions; b has no CPU figure.
      {Column::kCpu, false, "", {1, 0, 3, 2}},
      {Column::kCpu, true, "", {3, 1, 0, 2}},
      {Column::kStage, false, "", {1, 0, 3, 2}},  // "REBOOTING" < "RUNNING" < "Unavailable"
      // The filter looks at every cell, ignoring case.
      {Column::kTarget, false, "unavail", {2}},
      {Column::kTarget, false, "D-NODE", {3}},
      {Column::kTarget, false, "90.0", {3}},
      {Column::kTarget, false, "nothing", {}},
  };
  const std::vector<MachineRow> rows = OrderRows();
  for (const Case& c : cases) {
    EXPECT_EQ(VisibleOrder(rows, c.filter, c.key, c.reversed, kNow), c.order)
        << ColumnTitle(c.key) << " reversed=" << c.reversed << " filter=" << c.filter;
  }
}

// In node-9x against node-10a the numbers decide, 9 before 10, and the letters after them are
// never weighed. In these cases only identical texts give 0, so node-007 and node-7 still have a
// definite order. The very long numbers demand a comparison that does not parse the digits into an
// integer, which would overflow.
TEST(CompareNatural, NumbersByValueTextByBytes) {
  struct Case {
    std::string a, b;
    int order;
  };
  const Case cases[] = {
      {"node-2", "node-10", -1},
      {"node-10", "node-2", 1},
      {"node-10", "node-10", 0},
      {"node-9x", "node-10a", -1},
      {"node-007", "node-7", 1},  // equal values: fewer leading zeros first
      {"node-0", "node-00", -1},
      {"node", "node-1", -1},
      {"node-1", "node", 1},
      {"a10b2", "a10b10", -1},
      {"Node-1", "node-1", -1},                                     // bytes: upper case first
      {"99999999999999999999999", "100000000000000000000000", -1},  // beyond any integer
      {"", "", 0},
      {"", "1", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(CompareNatural(c.a, c.b), c.order) << c.a << " " << c.b;
}

// Byte order would give node-1, node-10, node-2, node-9, that is 2, 0, 1, 3, and the targets alone
// would give 0, 1, 2, 3. The expected 2, 1, 3, 0 can therefore come only from comparing the
// numbers in NODE by value.
TEST(VisibleOrder, NodeSortsNumbersByValue) {
  std::vector<MachineRow> rows(4);
  const char* nodes[] = {"node-10", "node-2", "node-1", "node-9"};
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].target = "10.0.0." + std::to_string(i);
    rows[i].node = nodes[i];
  }
  EXPECT_EQ(VisibleOrder(rows, "", Column::kNode, false, kNow), (std::vector<size_t>{2, 1, 3, 0}));
  EXPECT_EQ(VisibleOrder(rows, "", Column::kNode, true, kNow), (std::vector<size_t>{0, 3, 1, 2}));
}

// With a two-second interval the limit is six seconds, so the answer seven seconds old is past it.
// Row 1 answered right at kNow but carries a failure, which is enough to make its READY doubtful.
TEST(MarkStale, FailedSinceTheLastAnswerOrSilentForThreeIntervals) {
  const absl::Duration interval = absl::Seconds(2);
  std::vector<MachineRow> rows(4);
  for (MachineRow& row : rows) {
    row.ready = true;
    row.answered = kNow;
  }
  rows[1].failure = "Unavailable";
  rows[2].answered = kNow - absl::Seconds(7);
  rows[3].answered = absl::InfinitePast();  // never answered
  // Undoes the loop above: a machine that never answered has no READY value that could be out of
  // date, so its cell must be a dash and not "?".
  rows[3].ready.reset();
  rows[3].failure = "Unavailable";
  MarkStale(rows, kNow, interval);
  std::vector<std::string> ready;
  // Reads the result through the READY cell rather than the `stale` flag, so the test also covers
  // how CellText shows a stale row.
  for (const MachineRow& row : rows) ready.push_back(CellText(row, Column::kReady, kNow));
  EXPECT_EQ(ready, (std::vector<std::string>{"true", "?", "?", "-"}));
  // Stale and silent differ here: the failed row has answered within the limit, so its READY shows
  // "?" but the row as a whole is not dimmed.
  EXPECT_FALSE(Silent(rows[1], kNow, interval));
  EXPECT_TRUE(Silent(rows[2], kNow, interval));
}

// AGE is the last column, so the step after it wraps round: to CONTEXT when that column is in use,
// otherwise past it to TARGET.
TEST(NextSortColumn, CyclesThroughTheColumns) {
  EXPECT_EQ(NextSortColumn(Column::kTarget, false), Column::kNode);
  EXPECT_EQ(NextSortColumn(Column::kAge, false), Column::kTarget);
  EXPECT_EQ(NextSortColumn(Column::kAge, true), Column::kContext);
}

// Drops the widths from a layout, so that the cases below can name just the columns they expect.
std::vector<Column> Columns(const Layout& layout) {
  std::vector<Column> columns;
  for (const PlacedColumn& placed : layout.columns) columns.push_back(placed.column);
  return columns;
}

TEST(ChooseLayout, DropsSparklinesThenTheLeastImportantColumns) {
  using C = Column;
  // Widths as the titles give them; no CONTEXT.
  const ColumnWidths widths = {0, 14, 8, 9, 5, 5, 6, 8, 6, 7, 3};
  // The ten columns in use add up to 71, and ten columns have nine gaps between them. This is the
  // narrowest width that holds every column without sparklines.
  const int all = 14 + 8 + 9 + 5 + 5 + 6 + 8 + 6 + 7 + 3 + 9 * kColumnGap;
  // CPU and MEMORY each get one space and a sparkline, the same extra room that Screen::DrawTitles
  // leaves blank beside their titles.
  const int sparklines = 2 * (1 + kSparklineWidth);
  struct Case {
    int width;
    bool sparklines;
    std::vector<Column> columns;
  };
  const std::vector<Column> every = {C::kTarget, C::kNode,   C::kStage, C::kReady, C::kCpu,
                                     C::kLoad,   C::kMemory, C::kDisk,  C::kK3s,   C::kAge};
  // Each threshold is tried at its exact width and one below: one column short of the sparklines
  // drops both of them, and one short of `all` drops K3S first. At 40 the four columns left need
  // 33 plus three gaps. TARGET, STAGE and READY alone need 28, so at 10 the layout is wider than
  // the screen and drawing has to clip it.
  const Case cases[] = {
      {all + sparklines, true, every},
      {all + sparklines - 1, false, every},
      {all, false, every},
      {all - 1,
       false,
       {C::kTarget, C::kNode, C::kStage, C::kReady, C::kCpu, C::kLoad, C::kMemory, C::kDisk,
        C::kAge}},
      {40, false, {C::kTarget, C::kStage, C::kReady, C::kCpu}},
      // The essential columns stay even when they do not fit.
      {10, false, {C::kTarget, C::kStage, C::kReady}},
  };
  for (const Case& c : cases) {
    const Layout layout = ChooseLayout(widths, c.width);
    EXPECT_EQ(layout.sparklines, c.sparklines) << c.width;
    EXPECT_EQ(Columns(layout), c.columns) << c.width;
  }
}

// The long target is 24 columns wide. STAGE takes its 16 from "DeadlineExceeded", the failure text
// shown in place of the 7 columns of "RUNNING". With only row 1 in the order, TARGET falls back to
// the 6 of its title. CONTEXT gets 0 when it is not wanted, which is also how ChooseLayout is told
// to leave it out.
TEST(NaturalWidths, TakesTheWidestCellOrTitle) {
  std::vector<MachineRow> rows = {Row("a-very-long-target:50000", "RUNNING", true),
                                  Row("b", "RUNNING", true, "DeadlineExceeded")};
  const ColumnWidths widths = NaturalWidths(rows, {0, 1}, false, kNow);
  EXPECT_EQ(widths[static_cast<int>(Column::kContext)], 0);
  EXPECT_EQ(widths[static_cast<int>(Column::kTarget)], 24);
  EXPECT_EQ(widths[static_cast<int>(Column::kStage)], 16);
  EXPECT_EQ(widths[static_cast<int>(Column::kReady)], 5);  // the title
  // Only the rows shown count.
  EXPECT_EQ(NaturalWidths(rows, {1}, false, kNow)[static_cast<int>(Column::kTarget)], 6);
}

// Each of the eight blocks covers 12.5 points: 50 is four steps up and gives the fifth block,
// while 87.5 and 100 share the top one. Fewer samples than columns are padded on the left, so the
// newest sample stays at the right edge. Taking the peak of a run keeps a short spike such as the
// 90 visible, where an average would flatten it.
TEST(Sparkline, DrawsTheLatestSamplesOrThePeakOfEachRun) {
  struct Case {
    std::deque<double> samples;
    int width;
    std::string line;
  };
  const Case cases[] = {
      {{}, 3, "   "},
      {{0, 50, 100}, 3, "▁▅█"},
      {{0, 12.5, 25, 37.5, 50, 62.5, 75, 87.5, 100}, 9, "▁▂▃▄▅▆▇██"},
      {{100, -5, 250}, 5, "  █▁█"},  // out of range is clamped
      {{10, 90, 10, 10}, 2, "█▁"},   // two runs of two: each shows its peak
      {{10, 20, 30}, 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Sparkline(c.samples, c.width), c.line);
}

// The dot takes two bytes and each block three in UTF-8, so a cut by bytes would split them. A
// negative width has to act as 0, because Put passes what is left of the line and that can drop
// below zero.
TEST(ClipToColumns, CountsCharactersNotBytes) {
  struct Case {
    std::string text;
    int columns;
    std::string clipped;
  };
  const Case cases[] = {{"abc", 2, "ab"}, {"abc", 5, "abc"}, {"a · b", 3, "a ·"},
                        {"▁▂▃", 2, "▁▂"}, {"abc", 0, ""},    {"abc", -1, ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(ClipToColumns(c.text, c.columns), c.clipped);
    EXPECT_EQ(ColumnsOf(c.clipped), std::min<int>(std::max(0, c.columns), ColumnsOf(c.text)));
  }
}

TEST(ClipToColumns, WideCharactersTakeTheirColumnsInAUtf8Locale) {
  // Copied into a string because a later setlocale call may overwrite the text that the returned
  // pointer refers to.
  const std::string before = std::setlocale(LC_CTYPE, nullptr);
  // Stopping here leaves nothing to restore, since a setlocale call that fails does not change the
  // locale.
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  struct Case {
    std::string text;
    int columns;
    std::string clipped;
  };
  const Case cases[] = {
      {"日本語", 3, "日"},           // a wide character never straddles the edge
      {"日本語", 4, "日本"},         //
      {"e\u0301te", 2, "e\u0301t"},  // a combining accent takes no column
      {"\xff\xfe"
       "ab",
       3,
       "\xff\xfe"
       "a"},  // bytes that are no UTF-8: one column each
  };
  for (const Case& c : cases) EXPECT_EQ(ClipToColumns(c.text, c.columns), c.clipped) << c.text;
  EXPECT_EQ(ColumnsOf("日本語"), 6);
  // The locale belongs to the whole process, so without this the tests that run afterwards would
  // measure text under C.UTF-8.
  std::setlocale(LC_CTYPE, before.c_str());
}

// With 50 of 200 bytes available, 150 are in use, which is 75 percent. A total of 0 gives no
// figure at all, so the cell can show a dash rather than a made-up percentage. The disks are 50
// and 90 percent full, and the fuller one is reported.
TEST(Figures, MemoryAndTheFullestDisk) {
  machine::v1alpha1::MemoryMetrics memory;
  EXPECT_EQ(MemoryUsedPercent(memory), std::nullopt);
  memory.set_total_bytes(200);
  memory.set_available_bytes(50);
  EXPECT_EQ(MemoryUsedPercent(memory), 75.0);
  memory.set_available_bytes(500);  // more than the total: nothing in use
  EXPECT_EQ(MemoryUsedPercent(memory), 0.0);

  machine::v1alpha1::Metrics metrics;
  EXPECT_EQ(FullestDiskPercent(metrics.disks()), std::nullopt);
  auto* empty = metrics.add_disks();  // no size: left out
  empty->set_available_bytes(0);
  auto* half = metrics.add_disks();
  half->set_total_bytes(100);
  half->set_available_bytes(50);
  auto* full = metrics.add_disks();
  full->set_total_bytes(1000);
  full->set_available_bytes(100);
  EXPECT_EQ(FullestDiskPercent(metrics.disks()), 90.0);
}

// A detail in which every section has an answer except k3s, which holds an error instead. Line
// breaks are put into both the hostname and the error message, because either would break the
// one-line-per-entry layout if it reached the screen uncleaned. eth1 has only a name, to show the
// dashes for what is missing.
DetailData AnsweredDetail() {
  DetailData data;
  data.name = "10.0.0.1:50000";
  machine::v1alpha1::MachineStatus status;
  status.set_node_id("node-a");
  status.set_hostname("host\na");  // cleaned as a cell
  status.set_stage(machine::v1alpha1::MACHINE_STAGE_RUNNING);
  status.set_ready(false);
  auto* configured = status.add_conditions();
  configured->set_type("Configured");
  configured->set_ready(true);
  auto* disk = status.add_conditions();
  disk->set_type("DiskPressure");
  disk->set_reason("Full");
  disk->set_message("/var at 97%");
  data.status = status;
  machine::v1alpha1::NetworkStatus network;
  network.set_default_gateway("10.0.0.254");
  network.add_dns_servers("10.0.0.53");
  network.add_dns_servers("1.1.1.1");
  auto* eth0 = network.add_interfaces();
  eth0->set_name("eth0");
  eth0->set_link_up(true);
  eth0->set_hardware_address("02:00:00:00:00:01");
  eth0->add_addresses("10.0.0.1/24");
  network.add_interfaces()->set_name("eth1");
  data.network = network;
  data.k3s = Unexpected(RpcError(grpc::StatusCode::FAILED_PRECONDITION, "k3s is\nnot enabled"));
  machine::v1alpha1::GetVersionResponse version;
  version.mutable_version()->set_version("v1.2.3");
  version.mutable_version()->set_revision("abc123");
  data.version = version;
  data.log_source = "nimbd";
  data.log = {"one", "two", "three"};
  return data;
}

// A condition that is not ready takes the error style, while the machine's own "not ready" stays
// in a plain line. The expected lines number 16, so a height of 40 cuts nothing.
TEST(DetailLines, ShowsEverySectionWithFailuresInPlace) {
  const std::vector<DetailLine> expected = {
      {"STATUS", LineStyle::kTitle},
      {"  node node-a · hostname host a · stage RUNNING · not ready"},
      {"  Configured: ready"},
      {"  DiskPressure: not ready · Full · /var at 97%", LineStyle::kError},
      {"NETWORK", LineStyle::kTitle},
      {"  gateway 10.0.0.254 · dns 10.0.0.53,1.1.1.1"},
      {"  eth0  up  02:00:00:00:00:01  10.0.0.1/24"},
      {"  eth1  down  -  -"},
      {"K3S", LineStyle::kTitle},
      {"  FailedPrecondition: k3s is not enabled", LineStyle::kError},
      {"VERSION", LineStyle::kTitle},
      {"  nimbd v1.2.3 (abc123)"},
      {"LOG nimbd", LineStyle::kTitle},
      {"one"},
      {"two"},
      {"three"},
  };
  EXPECT_EQ(DetailLines(AnsweredDetail(), 40), expected);
}

// The head is ten lines long, so height 12 leaves two for the log and the newest two are kept.
// Heights 0 and 10 leave none, yet the head still comes back whole: the result can be longer than
// the height asked for, and Screen::DrawDetail must stop by itself at the key line.
TEST(DetailLines, TheLogGetsTheRoomLeftWithItsLatestLines) {
  DetailData data;
  data.log_source = "dmesg";
  data.log = {"old", "older", "newer", "newest"};
  data.log_failure = "Unavailable: connection refused";
  const std::vector<DetailLine> head = {
      {"STATUS", LineStyle::kTitle},    {"  waiting for the machine"},
      {"NETWORK", LineStyle::kTitle},   {"  waiting for the machine"},
      {"K3S", LineStyle::kTitle},       {"  waiting for the machine"},
      {"VERSION", LineStyle::kTitle},   {"  waiting for the machine"},
      {"LOG dmesg", LineStyle::kTitle}, {"  Unavailable: connection refused", LineStyle::kError},
  };
  struct Case {
    size_t height;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {0, {}}, {10, {}}, {12, {"newer", "newest"}}, {100, {"old", "older", "newer", "newest"}}};
  for (const Case& c : cases) {
    std::vector<DetailLine> expected = head;
    for (const std::string& line : c.log) expected.push_back({line});
    EXPECT_EQ(DetailLines(data, c.height), expected) << c.height;
  }
}

}  // namespace
}  // namespace nimb::dashboard
