// `status --watch` as the real binary runs it, against in-process machines
// on Unix sockets whose status streams the tests drive: line by line
// without a terminal, redrawn in place through a pseudo-terminal, streams
// that end, fail or never answer, and the signals that end a watch.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "machine/v1alpha1/machine.grpc.pb.h"
#include "src/testing/fake_machine.h"
#include "src/testing/subprocess.h"
#include "src/testing/temp_dir.h"
#include "src/testing/terminal.h"

namespace nimb::cli {
namespace {

using testing::RunSubprocess;
using testing::Subprocess;
using testing::SubprocessResult;
using testing::TerminalProcess;

namespace mv = machine::v1alpha1;

constexpr absl::Duration kPatience = absl::Seconds(20);
constexpr char kLineHeader[] = "TIME  TARGET  NODE  HOSTNAME  STAGE  READY  CONDITIONS\n";
constexpr char kTime[] = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";

mv::MachineStatus Status(mv::MachineStage stage, bool ready, const std::string& reason = "") {
  mv::MachineStatus status;
  status.set_node_id("node-a");
  status.set_hostname("node-a\n.lan");
  status.set_stage(stage);
  status.set_ready(ready);
  if (!reason.empty()) status.add_conditions()->set_reason(reason);
  return status;
}

// How one machine serves WatchStatus.
struct WatchBehaviour {
  grpc::Status failure = grpc::Status::OK;  // answered at once when not OK
  bool silent = false;                      // sends nothing until cancelled
  bool end_after_first = false;             // ends each stream after one status
};

// A machine's statuses as its WatchStatus serves them: each stream sends
// the latest status, then every status pushed while it is open. Streams are
// counted as they take their starting point, so that a status pushed after
// WaitForStreams(n) reaches stream n as a change.
class StatusFeed {
 public:
  StatusFeed(WatchBehaviour behaviour, mv::MachineStatus first)
      : behaviour_(std::move(behaviour)), statuses_{std::move(first)} {}

  grpc::Status Serve(testing::Call& call) {
    std::unique_lock lock(mu_);
    ++streams_;
    changed_.notify_all();
    if (!behaviour_.failure.ok()) return behaviour_.failure;
    size_t next = behaviour_.silent ? statuses_.size() : statuses_.size() - 1;
    while (!call.cancelled()) {
      for (; next < statuses_.size(); ++next) {
        mv::WatchStatusResponse update;
        *update.mutable_status() = statuses_[next];
        if (!call.Write(update)) return grpc::Status::OK;
        if (behaviour_.end_after_first) return grpc::Status::OK;
      }
      changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return grpc::Status::OK;
  }

  void Push(mv::MachineStatus status) {
    std::lock_guard lock(mu_);
    statuses_.push_back(std::move(status));
    changed_.notify_all();
  }

  // Waits until at least `n` streams have been opened.
  bool WaitForStreams(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, absl::ToChronoNanoseconds(kPatience),
                             [&] { return streams_ >= n; });
  }

  int streams() {
    std::lock_guard lock(mu_);
    return streams_;
  }

 private:
  const WatchBehaviour behaviour_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<mv::MachineStatus> statuses_;  // guarded by mu_
  int streams_ = 0;                          // guarded by mu_
};

class WatchTest : public ::testing::Test {
 protected:
  // Starts a machine on a Unix socket named `name`; returns its target.
  std::string AddMachine(const std::string& name, WatchBehaviour behaviour,
                         mv::MachineStatus first = Status(mv::MACHINE_STAGE_RUNNING, true)) {
    std::string target = "unix://" + dir_ + "/" + name;
    feeds_[name] = std::make_unique<StatusFeed>(std::move(behaviour), std::move(first));
    machines_[name] = std::make_unique<testing::FakeMachine>(std::vector<std::string>{target},
                                                             grpc::InsecureServerCredentials());
    StatusFeed* feed = feeds_[name].get();
    machines_[name]->On("WatchStatus", [feed](testing::Call& call) { return feed->Serve(call); });
    return target;
  }

  // nimbctl's arguments for watching `targets`, with `extra` flags.
  std::vector<std::string> WatchArgs(const std::vector<std::string>& targets,
                                     std::vector<std::string> extra = {}) {
    const std::string config = dir_ + "/nimbconfig";
    std::ofstream file(config);
    file << "context: test\ncontexts:\n  test:\n    endpoints:\n";
    for (const std::string& t : targets) file << "      - " << t << "\n";
    std::vector<std::string> args = {NIMBCTL_PATH, "--config", config, "status", "--watch"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  testing::TempDir temp_{"nimbctl-watch"};
  const std::string dir_ = temp_.path();
  std::map<std::string, std::unique_ptr<StatusFeed>> feeds_;
  std::map<std::string, std::unique_ptr<testing::FakeMachine>> machines_;
};

// Everything after the header line, with each line's time replaced by T.
std::vector<std::string> UpdateLines(const std::string& out) {
  EXPECT_TRUE(out.starts_with(kLineHeader)) << out;
  std::vector<std::string> lines;
  for (absl::string_view line : absl::StrSplit(out.substr(out.find('\n') + 1), '\n')) {
    if (line.empty()) continue;
    EXPECT_TRUE(std::regex_match(std::string(line.substr(0, 20)), std::regex(kTime))) << line;
    lines.push_back(absl::StrCat("T", line.substr(20)));
  }
  return lines;
}

TEST_F(WatchTest, LineModePrintsEveryUpdateAndEachFailureOnce) {
  std::string up = AddMachine("up.sock", {});
  std::string down = AddMachine(
      "down.sock", {.failure = grpc::Status(grpc::StatusCode::UNAVAILABLE, "powered\toff")});
  Subprocess watch(WatchArgs({up, down}));
  ASSERT_TRUE(watch.WaitForOutput("RUNNING", kPatience)) << watch.output();
  feeds_["up.sock"]->Push(Status(mv::MACHINE_STAGE_REBOOTING, false, "Rebooting"));
  ASSERT_TRUE(watch.WaitForOutput("REBOOTING", kPatience)) << watch.output();
  feeds_["up.sock"]->Push(Status(static_cast<mv::MachineStage>(9), true));
  // The failing machine is asked again after 1 s; the same failure is not
  // printed again.
  ASSERT_TRUE(feeds_["down.sock"]->WaitForStreams(2));
  ASSERT_TRUE(watch.WaitForOutput(" 9 ", kPatience)) << watch.output();
  watch.Signal(SIGINT);
  SubprocessResult result = watch.Wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  std::vector<std::string> lines = UpdateLines(result.out);
  std::vector<std::string> up_lines, down_lines;
  for (const std::string& line : lines) {
    (absl::StrContains(line, up) ? up_lines : down_lines).push_back(line);
  }
  EXPECT_EQ(up_lines, (std::vector<std::string>{
                          "T  " + up + "  node-a  node-a .lan  RUNNING  true  -",
                          "T  " + up + "  node-a  node-a .lan  REBOOTING  false  Rebooting",
                          "T  " + up + "  node-a  node-a .lan  9  true  -"}));
  EXPECT_EQ(down_lines, (std::vector<std::string>{"T  " + down + "  Unavailable: powered off"}));
}

TEST_F(WatchTest, AStreamThatEndsIsReopenedAndTheGapShown) {
  std::string a = AddMachine("a.sock", {.end_after_first = true});
  Subprocess watch(WatchArgs({a}));
  ASSERT_TRUE(feeds_["a.sock"]->WaitForStreams(2));
  feeds_["a.sock"]->Push(Status(mv::MACHINE_STAGE_BOOTING, false));
  ASSERT_TRUE(feeds_["a.sock"]->WaitForStreams(3));
  ASSERT_TRUE(watch.WaitForOutput("BOOTING", kPatience)) << watch.output();
  watch.Signal(SIGTERM);
  SubprocessResult result = watch.Wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> lines = UpdateLines(result.out);
  ASSERT_GE(lines.size(), 4u) << result.out;
  const std::string gap = "T  " + a + "  Unavailable: the machine ended the status stream";
  EXPECT_EQ(lines[0], "T  " + a + "  node-a  node-a .lan  RUNNING  true  -");
  EXPECT_EQ(lines[1], gap);
  EXPECT_EQ(lines[2], lines[0]);
  EXPECT_EQ(lines[3], gap);
}

TEST_F(WatchTest, TimeoutBoundsEachConnectionAttemptNotTheWatch) {
  std::string silent = AddMachine("silent.sock", {.silent = true});
  std::string live = AddMachine("live.sock", {});
  Subprocess watch(WatchArgs({silent, live}, {"--timeout", "1s"}));
  ASSERT_TRUE(watch.WaitForOutput("DeadlineExceeded", kPatience)) << watch.output();
  // The live stream outlasts the timeout.
  feeds_["live.sock"]->Push(Status(mv::MACHINE_STAGE_SHUTTING_DOWN, false));
  ASSERT_TRUE(watch.WaitForOutput("SHUTTING_DOWN", kPatience)) << watch.output();
  watch.Signal(SIGINT);
  SubprocessResult result = watch.Wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(
      absl::StrContains(result.out, silent + "  DeadlineExceeded: context deadline exceeded\n"))
      << result.out;
  EXPECT_EQ(feeds_["live.sock"]->streams(), 1);
}

TEST_F(WatchTest, TerminalTableIsRedrawnInPlaceAndRestoredAtTheEnd) {
  std::string a = AddMachine("a.sock", {});
  std::string b = AddMachine(
      "b.sock", {.failure = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no\nentry")});
  TerminalProcess watch(WatchArgs({b, a}));
  ASSERT_TRUE(watch.WaitForOutput("PermissionDenied")) << watch.output();
  ASSERT_TRUE(watch.WaitForOutput("RUNNING")) << watch.output();
  feeds_["a.sock"]->Push(Status(mv::MACHINE_STAGE_REBOOTING, false, "Rebooting"));
  ASSERT_TRUE(watch.WaitForOutput("REBOOTING")) << watch.output();
  watch.Signal(SIGINT);
  EXPECT_EQ(watch.Wait(), 0) << watch.output();

  const std::string& out = watch.output();
  // Cursor hidden and wrapping off while drawing, both restored at the end.
  EXPECT_TRUE(out.starts_with("\x1b[?25l\x1b[?7l")) << out;
  EXPECT_TRUE(out.ends_with("\x1b[?7h\x1b[?25h")) << out;
  // The last frame goes back over the three lines of the one before, and
  // a failure keeps the status columns as narrow as their cells.
  const size_t last = out.rfind("\r\x1b[3A");
  ASSERT_NE(last, std::string::npos) << out;
  const std::string pad(a.size() - 4, ' ');
  EXPECT_EQ(out.substr(last),
            absl::StrCat("\r\x1b[3A", "TARGET", pad,
                         "NODE    HOSTNAME     STAGE      READY  CONDITIONS", "\x1b[K\r\n", a,
                         "  node-a  node-a .lan  REBOOTING  false  Rebooting", "\x1b[K\r\n", b,
                         "  PermissionDenied: no entry\x1b[K\r\n", "\x1b[J\x1b[?7h\x1b[?25h"));
}

TEST_F(WatchTest, EndsWithoutErrorOnEitherSignalAndFailsWithoutAConfiguration) {
  std::string a = AddMachine("a.sock", {});
  for (int signal : {SIGINT, SIGTERM}) {
    TerminalProcess watch(WatchArgs({a}));
    ASSERT_TRUE(watch.WaitForOutput("RUNNING")) << watch.output();
    watch.Signal(signal);
    EXPECT_EQ(watch.Wait(), 0) << signal;
    EXPECT_TRUE(watch.output().ends_with("\x1b[?7h\x1b[?25h")) << watch.output();
  }

  SubprocessResult missing =
      RunSubprocess({NIMBCTL_PATH, "--config", dir_ + "/missing", "status", "--watch"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_TRUE(missing.err.starts_with("read client configuration ")) << missing.err;
}

}  // namespace
}  // namespace nimb::cli
