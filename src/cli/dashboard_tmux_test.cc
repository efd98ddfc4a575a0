// The dashboard as a user sees it: the real nimbctl in a real terminal
// (a tmux pane of a fixed size) against real nimbd-sim daemons, driven with
// keys and read back from the screen.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "src/testing/nimbctl.h"
#include "src/testing/nimbd_sim.h"
#include "src/testing/subprocess.h"
#include "src/testing/temp_dir.h"
#include "src/testing/tmux.h"

namespace nimb::cli {
namespace {

using testing::SubprocessResult;
using testing::Tmux;

// Gives each test its own daemons and state directory, while one generated cluster configuration
// serves the whole suite. Tests start daemons, type the command into a tmux pane, and wait for
// text on the screen before each next step, because daemons, metrics and drawing all run on their
// own time.
class DashboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Created once per suite and deleted in TearDownTestSuite; the static pointer makes it
    // reachable from the static DashboardLine.
    config_dir_ = new testing::TempDir("dashboard");
    testing::GenerateAlphaCluster(config_dir_->Path("cluster"));
  }
  static void TearDownTestSuite() { delete config_dir_; }

  // Starts nimbd-sim listening on `listen` and returns its address.
  std::string StartDaemon(const std::string& listen = "127.0.0.1:0") {
    // The count of daemons so far names the state directory, so a daemon restarted on an old
    // address gets a fresh one: state-0, then state-1. Stopped daemons stay in the list.
    daemons_.push_back(std::make_unique<testing::NimbdSim>(
        testing::NimbdSimOptions{.machine_config = config_dir_->Path("cluster/machine.yaml"),
                                 .state_dir = temp_.Path(absl::StrCat("state-", daemons_.size())),
                                 .args = {"--listen", listen}}));
    return daemons_.back()->address();
  }

  // The command line that opens the dashboard on `targets`, then shows its
  // exit status.
  static std::string DashboardLine(const std::vector<std::string>& targets,
                                   const std::string& flags = "") {
    // The typed line holds "exit=$?" literally, so a wait for "exit=0" can only match what the
    // shell prints after the dashboard ends.
    return absl::StrCat(NIMBCTL_PATH, " --config ", config_dir_->Path("cluster/nimbconfig"), " -e ",
                        absl::StrJoin(targets, ","), " dashboard --interval 1s ", flags,
                        "; echo \"exit=$?\"");
  }

  static testing::TempDir* config_dir_;
  testing::TempDir temp_{"dashboard"};
  // Declared after temp_ and so destroyed before it: the daemons go while their state directories
  // still exist.
  std::deque<std::unique_ptr<testing::NimbdSim>> daemons_;
};

testing::TempDir* DashboardTest::config_dir_ = nullptr;

TEST_F(DashboardTest, ShowsEveryMachineAndQuitsLeavingAUsableTerminal) {
  std::vector<std::string> targets = {StartDaemon(), StartDaemon(), StartDaemon()};
  Tmux tmux(temp_.path(), 120, 40);
  ASSERT_TRUE(tmux.started());
  tmux.Type(DashboardLine(targets));
  // The header can appear before the rows are complete, so the test waits for the count of ready
  // machines before it looks for addresses.
  std::string screen = tmux.WaitFor("3 machines · 3 ready · every 1s");
  screen = tmux.WaitFor("READY");
  for (const std::string& target : targets) {
    EXPECT_TRUE(absl::StrContains(screen, target)) << screen;
  }
  EXPECT_TRUE(absl::StrContains(screen, "node-a")) << screen;
  // Metrics arrive and the k3s phase with them; the titles are in colour.
  tmux.WaitFor("READY   ");
  // SGR 36 is cyan, the colour of kHeaderPair; capture-pane needs -e to keep such sequences.
  EXPECT_TRUE(absl::StrContains(tmux.Run({"capture-pane", "-p", "-e"}).out, "\x1b[36m"));
  tmux.Keys("q");
  screen = tmux.WaitFor("exit=0");
  EXPECT_FALSE(absl::StrContains(screen, "3 machines")) << "the screen was not restored:\n"
                                                        << screen;
  // The shell does the sum, so "usable-42" cannot come from the echo of the typed command. It
  // proves that the shell reads and runs input again.
  tmux.Type("echo usable-$((40 + 2))");
  tmux.WaitFor("usable-42");
}

TEST_F(DashboardTest, AStoppedMachineTurnsUnavailableAndRecovers) {
  const std::string target = StartDaemon();
  Tmux tmux(temp_.path(), 120, 40);
  ASSERT_TRUE(tmux.started());
  tmux.Type(DashboardLine({target}));
  tmux.WaitFor("1 machine · 1 ready");
  daemons_.back()->Stop();
  tmux.WaitFor("1 machine · 1 unreachable");
  // The stream ends as the daemon shuts down; the reconnection then fails.
  tmux.WaitFor("Unavailable");
  // Reusing the address lets the running dashboard reconnect to the same target without being
  // restarted.
  StartDaemon(target);
  tmux.WaitFor("1 machine · 1 ready");
  // Leaves with Ctrl-C where other tests use q; both have to exit with 0.
  tmux.Keys("C-c");
  tmux.WaitFor("exit=0");
}

// Which rows a filter keeps and how they sort are the view's (view_test,
// rows_test); here the keys reach the view and the screen draws its state.
TEST_F(DashboardTest, FilterAndSortKeysReachTheView) {
  std::vector<std::string> targets = {StartDaemon(), StartDaemon()};
  Tmux tmux(temp_.path(), 120, 40);
  ASSERT_TRUE(tmux.started());
  tmux.Type(DashboardLine(targets));
  tmux.WaitFor("2 machines · 2 ready");
  tmux.Keys("/");
  // With -l tmux sends the text as literal characters and does not look up key names in it.
  tmux.Run({"send-keys", "-l", targets[1]});
  tmux.Keys("Enter");
  // The count is drawn only after editing ends, so this also waits for Enter to take effect.
  std::string screen = tmux.WaitFor("(1 row, Esc clears)");
  EXPECT_TRUE(absl::StrContains(screen, targets[1])) << screen;
  // The trailing space keeps one address from matching as the prefix of another, as port 4000
  // would in 40001.
  EXPECT_FALSE(absl::StrContains(screen, targets[0] + " ")) << screen;
  tmux.Keys("Escape");
  screen = tmux.WaitFor("(1 row, Esc clears)", false);
  EXPECT_TRUE(absl::StrContains(screen, targets[0] + " ")) << screen;
  EXPECT_TRUE(absl::StrContains(screen, "sort TARGET ↑")) << screen;
  tmux.Keys("S");
  tmux.WaitFor("sort TARGET ↓");
  tmux.Keys("s");
  // The direction is kept apart from the column, so the new column is still shown reversed.
  tmux.WaitFor("sort NODE ↓");
  tmux.Keys("q");
  tmux.WaitFor("exit=0");
}

TEST_F(DashboardTest, TheDetailViewFollowsALogAndSwitchesLogs) {
  const std::string target = StartDaemon();
  Tmux tmux(temp_.path(), 120, 40);
  ASSERT_TRUE(tmux.started());
  tmux.Type(DashboardLine({target}));
  tmux.WaitFor("1 machine · 1 ready");
  tmux.Keys("Enter");
  // The versions answered; the other sections did too, or show why not.
  std::string screen = tmux.WaitFor("VERSION\n  nimbd ");
  for (const char* section : {"STATUS", "node node-a", "NETWORK", "K3S", "VERSION", "LOG nimbd"}) {
    EXPECT_TRUE(absl::StrContains(screen, section)) << section << " missing:\n" << screen;
  }
  // "sort TARGET" belongs to the list's key line, which the detail view replaces with its own.
  EXPECT_FALSE(absl::StrContains(screen, "sort TARGET")) << screen;
  // The daemon logs a call when it ends: the view's own calls, then
  // another client's, which ends after the view opened, so the log is
  // followed.
  tmux.WaitFor("GetMetrics from ");
  // Makes sure the text is not there yet, so the later wait can only be met by the call made
  // below.
  EXPECT_FALSE(absl::StrContains(tmux.Screen(), "Logs from ")) << tmux.Screen();
  SubprocessResult logs = testing::RunNimbctl({"--config", config_dir_->Path("cluster/nimbconfig"),
                                               "-e", target, "logs", "nimbd", "--tail", "1"});
  EXPECT_EQ(logs.exit_code, 0) << logs.err;
  tmux.WaitFor("Logs from ");
  tmux.Keys("?");
  tmux.WaitFor("l             in the detail: the next log (nimbd, dmesg, k3s)");
  // The help takes the next key just to close itself, so it has to be closed before l can switch
  // the log.
  tmux.Keys("?");
  tmux.Keys("l");
  tmux.WaitFor("LOG dmesg");
  tmux.Keys("l");
  tmux.WaitFor("LOG k3s");
  tmux.Keys("Escape");
  // The list's key line shows that the detail closed; the checks below make sure none of it is
  // left on the screen.
  screen = tmux.WaitFor("sort TARGET");
  EXPECT_FALSE(absl::StrContains(screen, "LOG k3s")) << screen;
  EXPECT_TRUE(absl::StrContains(screen, "1 machine · 1 ready")) << screen;
  tmux.Keys("q");
  tmux.WaitFor("exit=0");
}

TEST_F(DashboardTest, NarrowTerminalsDropColumnsWithoutWrapping) {
  const std::string target = StartDaemon();
  Tmux tmux(temp_.path(), 120, 40);
  ASSERT_TRUE(tmux.started());
  tmux.Type(DashboardLine({target}));
  std::string screen = tmux.WaitFor("K3S");
  tmux.Run({"resize-window", "-x", "60", "-y", "20"});
  // K3S is the first column to be dropped, so its absence shows that the narrow layout has been
  // drawn.
  screen = tmux.WaitFor("K3S", false);
  EXPECT_TRUE(absl::StrContains(screen, "TARGET")) << screen;
  for (absl::string_view line : absl::StrSplit(screen, '\n')) {
    // ChooseLayout gives up the sparklines before any column, so none may be left once K3S is
    // gone.
    EXPECT_FALSE(absl::StrContains(line, "▁")) << "sparklines at 60 columns:\n" << screen;
  }
  tmux.Run({"resize-window", "-x", "120", "-y", "40"});
  // The layout is chosen anew for each frame, so the dropped column returns with the width.
  tmux.WaitFor("K3S");
  tmux.Keys("q");
  tmux.WaitFor("exit=0");
}

TEST_F(DashboardTest, NoColorGivesAMonochromeView) {
  const std::string target = StartDaemon();
  Tmux tmux(temp_.path(), 120, 40);
  ASSERT_TRUE(tmux.started());
  tmux.Type("NO_COLOR=1 " + DashboardLine({target}));
  tmux.WaitFor("1 machine · 1 ready");
  // -e keeps the attributes: bold and reverse video, but no colour.
  const std::string styled = tmux.Run({"capture-pane", "-p", "-e"}).out;
  // Bold must be present, or the colour checks below would also pass on a capture that had lost
  // its attributes.
  EXPECT_TRUE(absl::StrContains(styled, "\x1b[1m")) << styled;
  // Red, green and cyan: the foregrounds of the three colour pairs that Terminal sets up.
  for (const char* color : {"\x1b[31m", "\x1b[32m", "\x1b[36m"}) {
    EXPECT_FALSE(absl::StrContains(styled, color)) << styled;
  }
  tmux.Keys("q");
  tmux.WaitFor("exit=0");
}

// The lines of `screen` that contain `text`.
std::vector<std::string> LinesWith(const std::string& screen, const std::string& text) {
  std::vector<std::string> lines;
  for (absl::string_view line : absl::StrSplit(screen, '\n')) {
    // Copies each line, so the result does not depend on how long `screen` lives.
    if (absl::StrContains(line, text)) lines.emplace_back(line);
  }
  return lines;
}

TEST_F(DashboardTest, EveryResizeShowsTheRowsThatFitAndCountsTheOthers) {
  std::vector<std::string> targets = {StartDaemon(), StartDaemon(), StartDaemon(), StartDaemon()};
  Tmux tmux(temp_.path(), 120, 40);
  ASSERT_TRUE(tmux.started());
  tmux.Type(DashboardLine(targets));
  tmux.WaitFor("4 machines · 4 ready");
  // Selects the fourth row, so the table must scroll to keep it on screen once the pane is too
  // short for all four.
  tmux.Keys("End");
  // Three lines for the table: two rows and the count.
  tmux.Run({"resize-window", "-x", "120", "-y", "6"});
  std::string screen = tmux.WaitFor("… 2 more machines");
  tmux.Run({"resize-window", "-x", "120", "-y", "40"});
  screen = tmux.WaitFor("more machines", false);
  for (const std::string& target : targets) {
    // Exactly one line for each target, so a row drawn twice fails as well as a missing one.
    EXPECT_EQ(LinesWith(screen, target).size(), 1u) << target << " not shown:\n" << screen;
  }
  tmux.Keys("q");
  tmux.WaitFor("exit=0");
}

TEST_F(DashboardTest, AMachineThatStopsAnsweringShowsItsReadinessStale) {
  const std::string target = StartDaemon();
  Tmux tmux(temp_.path(), 120, 40);
  ASSERT_TRUE(tmux.started());
  tmux.Type("NO_COLOR=1 " + DashboardLine({target}));
  tmux.WaitFor("1 machine · 1 ready");
  daemons_.back()->Stop();
  std::string screen = tmux.WaitFor("Unavailable");
  // The key line also contains "?", so readiness is checked on the machine's own line and not on
  // the whole screen.
  std::vector<std::string> row = LinesWith(screen, target);
  ASSERT_EQ(row.size(), 1u) << screen;
  EXPECT_TRUE(absl::StrContains(row[0], "Unavailable  ?")) << screen;
  EXPECT_FALSE(absl::StrContains(row[0], "true")) << screen;
  // Dimmed (SGR 2) in the styled capture.
  EXPECT_TRUE(absl::StrContains(tmux.Run({"capture-pane", "-p", "-e"}).out, "\x1b[2m"));
  StartDaemon(target);
  screen = tmux.WaitFor("1 machine · 1 ready");
  // Waits for the old failure to leave the row as well, since the header's count alone says
  // nothing about the cell.
  screen = tmux.WaitFor("Unavailable", false);
  row = LinesWith(screen, target);
  ASSERT_EQ(row.size(), 1u) << screen;
  EXPECT_FALSE(absl::StrContains(row[0], "?")) << screen;
  tmux.Keys("q");
  tmux.WaitFor("exit=0");
}

TEST_F(DashboardTest, AFilterWithNoMatchKeepsTheHeaderAndSaysSo) {
  const std::string target = StartDaemon();
  Tmux tmux(temp_.path(), 120, 40);
  ASSERT_TRUE(tmux.started());
  tmux.Type(DashboardLine({target}));
  tmux.WaitFor("1 machine · 1 ready");
  tmux.Keys("/");
  tmux.Run({"send-keys", "-l", "no-such"});
  tmux.Keys("Enter");
  const std::string screen = tmux.WaitFor("no machine matches \"no-such\"");
  // The header counts all rows, not just those that pass the filter.
  EXPECT_TRUE(absl::StrContains(screen, "1 machine · 1 ready")) << screen;
  // Column widths start from the titles, so the titles are drawn even when no row is visible.
  EXPECT_TRUE(absl::StrContains(screen, "TARGET")) << screen;
  // The key line shows the filter and its count even at zero, which tells the user how to get the
  // rows back.
  EXPECT_TRUE(absl::StrContains(screen, "(0 rows, Esc clears)")) << screen;
  tmux.Keys("Escape");
  tmux.WaitFor("no machine matches", false);
  tmux.Keys("q");
  tmux.WaitFor("exit=0");
}

// Runs the command without a terminal and compares the whole of its output, so a connection error
// in place of the refusal, or printed next to it, would fail the test.
TEST(DashboardWithoutTerminalTest, RefusesBeforeConnecting) {
  // Nothing listens on the endpoint: the command must not try it.
  SubprocessResult result = testing::RunNimbctl({"-e", "127.0.0.1:1", "--insecure", "dashboard"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "dashboard needs a terminal: use status, metrics or status --watch instead\n");
  // 999ms is just under the limit of 1s. There is no terminal here either, so the expected message
  // also shows that the flag is checked before the terminal is.
  for (std::string interval : {"500ms", "999ms"}) {
    result = testing::RunNimbctl({"dashboard", "--interval", interval});
    EXPECT_EQ(result.err, "invalid argument \"" + interval +
                              "\" for \"--interval\" flag: must be at least 1s\n");
  }
}

}  // namespace
}  // namespace nimb::cli
