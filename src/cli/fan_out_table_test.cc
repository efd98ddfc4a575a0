// The settings every fanned-out command shares, run as the real binary
// against an in-process machine server on Unix sockets that counts the
// calls it has in flight: --parallel, and the progress line that appears
// only when standard error is a terminal.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "src/testing/fake_machine.h"
#include "src/testing/nimbctl.h"
#include "src/testing/subprocess.h"
#include "src/testing/temp_dir.h"

namespace nimb::cli {
namespace {

using testing::SubprocessOptions;
using testing::SubprocessResult;

using testing::FakeMachine;
using testing::NamedMachine;

class FanOutTableTest : public ::testing::Test {
 protected:
  // A machine server listening on `count` sockets, each a target, and a
  // client configuration listing them.
  FakeMachine& StartFleet(int count, NamedMachine named) {
    server_.reset();  // it removes its sockets when it stops
    std::vector<std::string> addresses;
    std::string config = "context: test\ncontexts:\n  test:\n    endpoints:\n";
    for (int i = 0; i < count; ++i) {
      std::string path = dir_.Path(absl::StrCat("m", i, ".sock"));
      addresses.push_back("unix:" + path);
      absl::StrAppend(&config, "      - unix://", path, "\n");
    }
    config_path_ = dir_.Path("nimbconfig");
    std::ofstream(config_path_) << config;
    server_ =
        testing::StartNamedMachine(addresses, grpc::InsecureServerCredentials(), std::move(named));
    return *server_;
  }

  SubprocessResult Nimbctl(std::vector<std::string> args, bool stderr_terminal = false) {
    SubprocessOptions options;
    options.env["NIMBCONFIG"] = config_path_;
    options.env["HOME"] = dir_.Path("");
    options.stderr_terminal = stderr_terminal;
    return testing::RunNimbctl(std::move(args), std::move(options));
  }

  testing::TempDir dir_{"nimb-client"};
  std::string config_path_;
  std::unique_ptr<FakeMachine> server_;
};

TEST_F(FanOutTableTest, ParallelBoundsTheCallsInFlight) {
  struct Case {
    std::vector<std::string> flags;
    int bound;
  } cases[] = {
      {{}, 4},
      {{"--parallel", "1"}, 1},
      {{"--parallel=3"}, 3},
      {{"--parallel", "6"}, 6},
      {{"--parallel", "256"}, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat("flags: ", absl::StrJoin(c.flags, " ")));
    FakeMachine& fleet = StartFleet(6, {.hostname = "m", .delay = absl::Milliseconds(300)});
    std::vector<std::string> args = {"status"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    SubprocessResult r = Nimbctl(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(fleet.calls(), 6);
    EXPECT_LE(fleet.max_in_flight(), c.bound);
    // More than the default four at once: the flag does raise the bound.
    if (c.bound > 4) {
      EXPECT_GT(fleet.max_in_flight(), 4);
    }
  }
}

TEST_F(FanOutTableTest, ParallelOutsideItsRangeIsAFlagError) {
  StartFleet(1, {});
  auto message = [](const std::string& value) {
    return absl::StrCat("invalid argument \"", value,
                        "\" for \"--parallel\" flag: must be a whole number from 1 to 256\n");
  };
  for (const char* value : {"0", "257", "-1", "x", "2.5", "", " 4", "99999999999"}) {
    SubprocessResult r = Nimbctl({"status", absl::StrCat("--parallel=", value)});
    EXPECT_EQ(r.exit_code, 1) << value;
    EXPECT_EQ(r.out, "") << value;
    EXPECT_EQ(r.err, message(value));
  }
  // Every fanned-out command has the flag; the check comes before any file
  // is read.
  std::vector<std::vector<std::string>> commands = {
      {"status"},
      {"metrics"},
      {"version", "--remote"},
      {"reboot"},
      {"shutdown"},
      {"apply-config", "-f", dir_.Path("missing.yaml")},
      {"k3s", "status"},
      {"network"},
      {"diff-config", "-f", dir_.Path("missing.yaml")},
      {"apply-config", "--dry-run", "-f", dir_.Path("missing.yaml")}};
  for (std::vector<std::string> args : commands) {
    args.push_back("--parallel=0");
    SubprocessResult r = Nimbctl(args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.err, message("0")) << args[0];
  }
  EXPECT_EQ(server_->calls(), 0);
}

TEST_F(FanOutTableTest, ProgressLineOnATerminalOnly) {
  StartFleet(4, {.hostname = "m", .delay = absl::Milliseconds(600)});
  SubprocessResult piped = Nimbctl({"status", "--parallel", "1"});
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.err, "");

  SubprocessResult shown = Nimbctl({"status", "--parallel", "1"}, /*stderr_terminal=*/true);
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(shown.out, piped.out);
  // Only redrawings of the one line, counts never going back, and the line
  // erased at the end.
  const std::regex drawing("\r\x1b\\[Kstatus: ([0-4])/4 machines answered");
  std::string rest = shown.err;
  std::smatch match;
  int draws = 0;
  int last_count = -1;
  while (std::regex_search(rest, match, drawing) && match.position(0) == 0) {
    int count = std::stoi(match[1]);
    EXPECT_GE(count, last_count);
    last_count = count;
    ++draws;
    rest = match.suffix();
  }
  EXPECT_GE(draws, 1) << shown.err;
  EXPECT_EQ(rest, "\r\x1b[K") << shown.err;
}

TEST_F(FanOutTableTest, NoProgressLineWhenDoneWithinASecond) {
  StartFleet(2, {.hostname = "m"});
  SubprocessResult r = Nimbctl({"status"}, /*stderr_terminal=*/true);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace nimb::cli
