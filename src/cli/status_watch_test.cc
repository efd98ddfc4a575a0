/*
 * Checks the pure text functions behind the watch: the table, the single line and the cut to the
 * terminal's height. Rows and times are given directly, so no stream, clock or terminal takes
 * part.
 */
#include "src/cli/status_watch.h"

#include <gtest/gtest.h>

#include "absl/time/time.h"

namespace nimb::cli {
namespace {

namespace mv = machine::v1alpha1;

// Has no conditions, which is why the expected rows end in "-".
mv::MachineStatus Running() {
  mv::MachineStatus status;
  status.set_node_id("n1");
  status.set_hostname("h1");
  status.set_stage(mv::MACHINE_STAGE_RUNNING);
  status.set_ready(true);
  return status;
}

TEST(WatchTable, FailuresAndSilentTargetsKeepTheStatusColumnsNarrow) {
  // "é" is one character in two bytes: padding counts characters.
  const std::vector<WatchRow> rows = {
      {.target = "a:1", .status = Running(), .failure = ""},
      {.target = "b\té", .status = Running(), .failure = "Unavailable: a long failure message"},
      {.target = "c:3", .status = std::nullopt, .failure = ""}};
  // The long failure leaves NODE four characters wide. The silent target's line still ends in
  // blanks, as it is the padded TARGET cell followed by an empty failure.
  EXPECT_EQ(WatchTable(rows),
            "TARGET  NODE  HOSTNAME  STAGE    READY  CONDITIONS\n"
            "a:1     n1    h1        RUNNING  true   -\n"
            "b é     Unavailable: a long failure message\n"
            "c:3     \n");
}

TEST(WatchLine, TimeInUtcThenTheCellsOrTheFailure) {
  // The 999 milliseconds must be dropped, not rounded up to second 56.
  const absl::Time time = absl::FromUnixSeconds(1785505315) + absl::Milliseconds(999);
  EXPECT_EQ(WatchLine(time, {.target = " a:1 ", .status = Running(), .failure = ""}),
            "2026-07-31T13:41:55Z  a:1  n1  h1  RUNNING  true  -\n");
  // The row has both a status and a failure: the failure wins.
  EXPECT_EQ(WatchLine(time, {.target = "a:1", .status = Running(), .failure = "Canceled: gone"}),
            "2026-07-31T13:41:55Z  a:1  Canceled: gone\n");
}

// At height 4 the header, two rows and the count fill the screen, leaving 4 - 2 = 2 machines to
// count.
TEST(VisibleLines, TableTallerThanTheTerminalEndsWithTheCountOfTheRest) {
  const std::string table = "HEADER\nr1\nr2\nr3\nr4\n";
  const struct {
    size_t height;
    std::vector<std::string> lines;
  } cases[] = {
      {0, {"HEADER", "r1", "r2", "r3", "r4"}},
      {5, {"HEADER", "r1", "r2", "r3", "r4"}},
      {4, {"HEADER", "r1", "r2", "… 2 more machines"}},
      {3, {"HEADER", "r1", "… 3 more machines"}},
      {2, {"HEADER", "… 4 more machines"}},
      {1, {"HEADER", "r1", "r2", "r3", "r4"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VisibleLines(table, c.height), c.lines) << c.height;
  }
}

}  // namespace
}  // namespace nimb::cli
