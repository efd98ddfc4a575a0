// `logs --prefix` and the other multi-target logs flags as the real binary
// runs them, against in-process machines on Unix sockets: the merged and
// prefixed text, filters, JSON lines, colour on a pseudo-terminal and not
// through a pipe, streams that are lost and come back without repeating a
// line, and machines that send what no machine should.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "diagnostics/v1alpha1/diagnostics.pb.h"
#include "src/testing/fake_machine.h"
#include "src/testing/subprocess.h"
#include "src/testing/temp_dir.h"

namespace nimb::cli {
namespace {

namespace dv = diagnostics::v1alpha1;
using testing::RunSubprocess;
using testing::Subprocess;
using testing::SubprocessOptions;
using testing::SubprocessResult;

// Upper bound for a wait, not a delay. It must stay below the 30 s default of --timeout, or the
// test of a machine that is down from the start could pass merely by sitting that timeout out.
constexpr absl::Duration kPatience = absl::Seconds(20);

// Seconds count from the Unix epoch, so Entry(5, ...) is printed as 1970-01-01T00:00:05Z.
dv::LogsResponse Entry(int64_t seconds, const std::string& data) {
  dv::LogsResponse response;
  response.mutable_entry()->mutable_timestamp()->set_seconds(seconds);
  response.mutable_entry()->set_data(data);
  return response;
}

// A machine's log as its Logs method serves it: the last entries so far, as
// many as the request's tail asks for, then with follow each entry added
// while the stream is open.
class LogFeed {
 public:
  explicit LogFeed(std::vector<dv::LogsResponse> entries) : entries_(std::move(entries)) {}

  // Callable while a stream is being served or while the machine is down; in the latter case the
  // entry waits for the next stream's tail.
  void Add(dv::LogsResponse entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
    added_.notify_all();
  }

  // Holds mu_ except while waiting, so an entry added during a write is picked up on the next pass
  // and not missed.
  grpc::Status Serve(testing::Call& call) {
    dv::LogsRequest request;
    request.ParseFromString(call.request());
    std::unique_lock lock(mu_);
    // The min keeps the unsigned subtraction from wrapping: two entries with a tail of 100 start
    // at 0, with a tail of 1 at 1. An index also stays valid when Add makes the vector reallocate
    // during the wait.
    size_t next = entries_.size() - std::min<size_t>(entries_.size(), request.tail_lines());
    while (true) {
      for (; next < entries_.size(); ++next) {
        // A failed write means the client has gone, so there is nobody left to serve.
        if (!call.Write(entries_[next])) return grpc::Status::OK;
      }
      if (!request.follow()) return grpc::Status::OK;
      // Only Add signals the condition, so the wait is cut into 20 ms steps to notice a cancelled
      // call.
      added_.wait_for(lock, std::chrono::milliseconds(20));
      if (call.cancelled()) return grpc::Status::CANCELLED;
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable added_;
  std::vector<dv::LogsResponse> entries_;  // guarded by mu_
};

// nimbctl with standard output on a pseudo-terminal.
std::string RunOnTerminal(std::vector<std::string> argv, const std::string& no_color = "") {
  int fd = -1;
  winsize size{.ws_row = 40, .ws_col = 200, .ws_xpixel = 0, .ws_ypixel = 0};
  pid_t pid = ::forkpty(&fd, nullptr, nullptr, &size);
  if (pid == 0) {
    // Removes an inherited NO_COLOR, which would otherwise let the environment of the test run
    // decide the result.
    if (no_color.empty()) {
      ::unsetenv("NO_COLOR");
    } else {
      ::setenv("NO_COLOR", no_color.c_str(), 1);
    }
    // The pointers lead into argv, which this function owns by value; execv needs the null pointer
    // that closes the list.
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  std::string output;
  char buffer[4096];
  pollfd p{fd, POLLIN, 0};
  // Ends on a timeout or a poll error as well, so a silent child cannot keep the loop waiting.
  while (::poll(&p, 1, static_cast<int>(absl::ToInt64Milliseconds(kPatience))) == 1) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // On Linux, reading a pseudo-terminal whose other side has closed fails with EIO, so a
    // negative result is a normal end here, just like 0.
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  ::waitpid(pid, nullptr, 0);
  // Contains standard error too, since forkpty attaches all three standard streams, and the
  // terminal turns each \n into \r\n. Tests therefore search it for fragments and do not compare
  // it whole.
  return output;
}

class LogsPrefixTest : public ::testing::Test {
 protected:
  // Starts (or restarts) machine `name` on its Unix socket; returns its
  // target.
  std::string Serve(const std::string& name) {
    const std::string target = Target(name);
    // A restart keeps the feed, so entries added while the machine was away are served when it
    // returns.
    if (!feeds_.contains(name))
      feeds_[name] = std::make_unique<LogFeed>(std::vector<dv::LogsResponse>{});
    LogFeed* feed = feeds_[name].get();
    // The new machine is built before the assignment destroys the old one, so a test that restarts
    // a machine erases it first to free the socket.
    machines_[name] = std::make_unique<testing::FakeMachine>(std::vector<std::string>{target},
                                                             grpc::InsecureServerCredentials());
    machines_[name]->On("Logs", [feed](testing::Call& call) { return feed->Serve(call); });
    return target;
  }
  std::string Serve(const std::string& name, std::vector<dv::LogsResponse> entries) {
    // Only for a name whose machine is not running: this destroys the previous feed, to which a
    // running handler still points.
    feeds_[name] = std::make_unique<LogFeed>(std::move(entries));
    return Serve(name);
  }
  std::string Target(const std::string& name) const { return "unix://" + dir_ + "/" + name; }

  // Each call rewrites the same config file. The stream is closed on return, so the contents are
  // complete before the command starts.
  std::vector<std::string> Args(const std::vector<std::string>& targets,
                                const std::vector<std::string>& extra) {
    const std::string config = dir_ + "/nimbconfig";
    std::ofstream file(config);
    file << "context: test\ncontexts:\n  test:\n    endpoints:\n";
    for (const std::string& t : targets) file << "      - " << t << "\n";
    std::vector<std::string> args = {NIMBCTL_PATH, "--config", config, "logs", "nimbd"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  SubprocessResult Run(const std::vector<std::string>& targets,
                       const std::vector<std::string>& extra) {
    SubprocessOptions options;
    // Keeps a NO_COLOR set around the test run from changing what the colour tests see.
    options.env["NO_COLOR"] = std::nullopt;
    return RunSubprocess(Args(targets, extra), options);
  }

  // Declaration order matters: machines_ is destroyed first, while the feeds its handlers point to
  // and the directory holding its sockets still exist.
  testing::TempDir temp_{"nimbctl-logs"};
  const std::string dir_ = temp_.path();
  std::map<std::string, std::unique_ptr<LogFeed>> feeds_;
  std::map<std::string, std::unique_ptr<testing::FakeMachine>> machines_;
};

// The config lists b before a, yet a wins the tie at 30: target order is the fleet's, not that of
// the file. The machine that is down costs the exit code but none of the other lines.
TEST_F(LogsPrefixTest, MergesByTimeWithTiesInTargetOrderAndReportsFailedTargets) {
  const std::string a = Serve("a", {Entry(10, "a first"), Entry(30, "a third")});
  const std::string b = Serve("bbb", {Entry(20, "b second"), Entry(30, "b tie"), Entry(40, "")});
  const std::string down = Target("d");
  SubprocessResult r = Run({b, down, a}, {"--prefix"});
  EXPECT_EQ(r.exit_code, 1);
  // "bbb" is two characters longer than "a", so lines of a are padded with two spaces to align the
  // separators.
  const std::string pad(b.size() - a.size(), ' ');
  EXPECT_EQ(r.out, absl::StrCat(a, pad, " | a first\n", b, " | b second\n", a, pad, " | a third\n",
                                b, " | b tie\n", b, " | \n"));
  // Only the start is compared, because the rest is gRPC's own wording.
  EXPECT_TRUE(absl::StartsWith(r.err, down + ": Unavailable: ")) << r.err;

  // With a single target there is nothing to align, so the padding disappears.
  SubprocessResult one = Run({a}, {"-p"});
  EXPECT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(one.out, absl::StrCat(a, " | a first\n", a, " | a third\n"));
}

TEST_F(LogsPrefixTest, WithoutPrefixLogsStillNeedsExactlyOneTarget) {
  const std::string a = Serve("a", {Entry(10, "x")});
  const std::string b = Serve("b", {Entry(10, "y")});
  // The two cases take different routes: no flags go through RunSingleTarget, --grep through
  // RunPrefixedLogs. Both must refuse with the same words.
  for (const std::vector<std::string>& extra :
       std::vector<std::vector<std::string>>{{}, {"--grep", "x"}}) {
    SubprocessResult r = Run({a, b}, extra);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "logs requires exactly one target, got 2\n");
  }
  // The refusal has to come before a stream is opened.
  EXPECT_EQ(machines_["a"]->calls("Logs"), 0);
  SubprocessResult plain = Run({a}, {});
  EXPECT_EQ(plain.out, "x\n");
}

TEST_F(LogsPrefixTest, FiltersKeepMatchesDropExclusionsAndRefuseBadPatterns) {
  // --since compares with the client's real clock, so these entries need current times, not fixed
  // ones.
  const int64_t now = absl::ToUnixSeconds(absl::Now());
  const std::string a =
      Serve("a", {Entry(now - 3600, "error old"), Entry(now, "error: disk"),
                  Entry(now, "warning: fan"), Entry(now, "error: disk ok"), Entry(now, "info")});
  // Several --grep patterns are alternatives, and --exclude overrules them. "error old" is an hour
  // old and fails the 10m limit, "error: disk ok" matches ^error but ends in ok, and "info"
  // matches neither pattern.
  SubprocessResult r =
      Run({a}, {"-p", "--grep", "^error", "--grep", "warn", "--exclude", "ok$", "--since", "10m"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, absl::StrCat(a, " | error: disk\n", a, " | warning: fan\n"));

  struct BadPattern {
    std::string flag;
    std::string expected;
  };
  // The expected text stops before the reason, which comes from the pattern library.
  for (const BadPattern& bad : {BadPattern{"--grep", "invalid --grep pattern \"(\": "},
                                BadPattern{"--exclude", "invalid --exclude pattern \"(\": "}}) {
    SubprocessResult refused = Run({a}, {"-p", bad.flag, "("});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(absl::StartsWith(refused.err, bad.expected)) << refused.err;
  }
  // The one call belongs to the first run; the refused patterns never reached the machine.
  EXPECT_EQ(machines_["a"]->calls("Logs"), 1);
}

TEST_F(LogsPrefixTest, BadFlagValuesAreRefusedBeforeAnyCall) {
  const std::string a = Serve("a", {Entry(10, "x")});
  const std::string since = "invalid argument \"-1h\" for \"--since\" flag: must not be negative\n";
  const std::string color =
      "invalid argument \"purple\" for \"--color\" flag: must be auto, always or never\n";
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  };
  // Covers both routes again, with and without -p, since a bad value must be refused even when its
  // flag alone, like --color, would not select the prefixed output.
  const Case cases[] = {
      {{"--since", "-1h"}, since},          {{"-p", "--since=-1h"}, since},
      {{"--color", "purple"}, color},       {{"-f", "--color", "purple"}, color},
      {{"-p", "--color", "purple"}, color},
  };
  for (const Case& c : cases) {
    SubprocessResult r = Run({a}, c.flags);
    EXPECT_EQ(r.exit_code, 1) << c.flags[0];
    EXPECT_EQ(r.out, "") << c.flags[0];
    EXPECT_EQ(r.err, c.err) << c.flags[0];
  }
  EXPECT_EQ(machines_["a"]->calls("Logs"), 0);

  // Zero is no limit, so an entry from 1970 is still shown, and neither flag switches to prefixed
  // output: the line is the bare data.
  SubprocessResult no_filter = Run({a}, {"--since", "0s", "--color", "never"});
  EXPECT_EQ(no_filter.exit_code, 0) << no_filter.err;
  EXPECT_EQ(no_filter.out, "x\n");
}

TEST_F(LogsPrefixTest, JsonWritesOneObjectPerLineAndYamlIsRefused) {
  const std::string a = Serve("a", {Entry(5, "bad \xff utf-8"), Entry(6, "quote \" and \x1b")});
  SubprocessResult r = Run({a}, {"-p", "-o", "json", "--color", "always"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The invalid byte becomes U+FFFD (ef bf bd), while the quote and the escape character are
  // escaped as JSON requires. --color always adds nothing.
  EXPECT_EQ(r.out,
            absl::StrCat("{\"target\":\"", a,
                         "\",\"timestamp\":\"1970-01-01T00:00:05Z\",\"data\":\"bad \xef\xbf\xbd "
                         "utf-8\"}\n{\"target\":\"",
                         a,
                         "\",\"timestamp\":\"1970-01-01T00:00:06Z\",\"data\":\"quote \\\" and "
                         "\\u001b\"}\n"));
  SubprocessResult yaml = Run({a}, {"-p", "-o", "yaml"});
  EXPECT_EQ(yaml.exit_code, 1);
  EXPECT_EQ(yaml.err, "invalid output format \"yaml\": must be table or json\n");
}

TEST_F(LogsPrefixTest, ColourAndSafeEscapesOnATerminalRawBytesThroughAPipe) {
  const std::string a = Serve("a", {Entry(1, "\x1b[31mred\x1b[0m")});
  const std::string b = Serve("b", {Entry(2, "plain")});
  const std::string tty = RunOnTerminal(Args({a, b}, {"-p"}));
  // On a terminal the entry's escape byte is spelled out as the four characters \x1b, so a log
  // cannot change the terminal's colours.
  EXPECT_TRUE(absl::StrContains(tty, "\\x1b[31mred\\x1b[0m")) << tty;
  // This also rules out plain red as a prefix colour, since its code would match here.
  EXPECT_FALSE(absl::StrContains(tty, "\x1b[31m")) << tty;
  EXPECT_TRUE(absl::StrContains(tty, "\x1b[0m | ")) << tty;  // coloured prefixes

  // NO_COLOR removes the colour but not the escaping of the data, so no raw escape byte is left at
  // all.
  const std::string no_color = RunOnTerminal(Args({a, b}, {"-p"}), "1");
  EXPECT_TRUE(absl::StrContains(no_color, a + " | \\x1b[31m")) << no_color;
  EXPECT_FALSE(absl::StrContains(no_color, "\x1b")) << no_color;

  // Through a pipe the data passes unchanged, for programs that want the original bytes.
  SubprocessResult piped = Run({a, b}, {"-p"});
  EXPECT_EQ(piped.out, absl::StrCat(a, " | \x1b[31mred\x1b[0m\n", b, " | plain\n"));
  SubprocessResult forced = Run({a, b}, {"-p", "--color", "always"});
  EXPECT_TRUE(absl::StartsWith(forced.out, "\x1b[")) << forced.out;
}

TEST_F(LogsPrefixTest, FollowSurvivesARestartedMachineWithoutRepeatingALine) {
  const std::string a = Serve("a", {Entry(1, "one"), Entry(2, "two")});
  Subprocess follow(Args({a}, {"-p", "-f"}));
  // Both lines must have been seen before the machine goes, or the reopened stream would have
  // nothing to recognise as old.
  ASSERT_TRUE(follow.WaitForOutput(a + " | two\n", kPatience));
  machines_.erase("a");  // the machine goes away mid-follow
  // Added before the restart, so the new stream's tail of 100 replays one, two and three, and only
  // three may be printed.
  feeds_["a"]->Add(Entry(3, "three"));
  Serve("a");  // and comes back on the same address, with one line more
  ASSERT_TRUE(follow.WaitForOutput(a + " | three\n", kPatience)) << follow.output();
  // This entry arrives on the reopened stream while it is open, not through its tail.
  feeds_["a"]->Add(Entry(4, "four"));
  ASSERT_TRUE(follow.WaitForOutput(a + " | four\n", kPatience));
  follow.Signal(SIGTERM);
  SubprocessResult r = follow.Wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, absl::StrCat(a, " | one\n", a, " | two\n", a, " | three\n", a, " | four\n"));
  EXPECT_TRUE(absl::StartsWith(r.err, a + ": stream lost: Unavailable: ")) << r.err;
  // No gap is reported, because the replayed tail reaches back to entries already seen.
  EXPECT_TRUE(absl::EndsWith(r.err, "; reconnecting\n" + a + ": stream back\n")) << r.err;
}

TEST_F(LogsPrefixTest, FollowSaysAtOnceWhyAMachineDownFromTheStartCannotBeReached) {
  const std::string a = Serve("a", {Entry(1, "one")});
  const std::string down = Target("down");
  // The default --timeout of 30 s is longer than the test waits.
  Subprocess follow(Args({a, down}, {"-p", "-f"}));
  // Waiting for the note first proves it came while the machine was still down.
  ASSERT_TRUE(follow.WaitForErrorOutput("; retrying\n", kPatience)) << follow.error_output();
  Serve("down", {Entry(2, "two")});
  ASSERT_TRUE(follow.WaitForOutput(down + " | two\n", kPatience)) << follow.output();
  follow.Signal(SIGTERM);
  SubprocessResult r = follow.Wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(absl::StartsWith(r.err, down + ": Unavailable: ")) << r.err;
  EXPECT_TRUE(absl::EndsWith(r.err, "; retrying\n" + down + ": stream back\n")) << r.err;
  // One note for the failure and one for the recovery: attempts that fail in between are not
  // reported again.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
}

TEST_F(LogsPrefixTest, FollowSaysBetweenWhichTimesEntriesMayBeMissing) {
  const std::string a = Serve("a", {Entry(1, "one"), Entry(2, "two")});
  // The tail of 1 also applies to the first stream, so "one" is never printed.
  Subprocess follow(Args({a}, {"-p", "-f", "--tail", "1"}));
  ASSERT_TRUE(follow.WaitForOutput(a + " | two\n", kPatience)) << follow.output();
  machines_.erase("a");
  // Two entries while the machine is away, and a tail of one when it is
  // back: "three" is never seen.
  feeds_["a"]->Add(Entry(3, "three"));
  feeds_["a"]->Add(Entry(4, "four"));
  Serve("a");
  ASSERT_TRUE(follow.WaitForOutput(a + " | four\n", kPatience)) << follow.output();
  follow.Signal(SIGTERM);
  SubprocessResult r = follow.Wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, absl::StrCat(a, " | two\n", a, " | four\n"));
  EXPECT_TRUE(absl::StartsWith(r.err, a + ": stream lost: Unavailable: ")) << r.err;
  // The times are those of the last entry seen, at 2 s, and of the first one the reopened log
  // sent, at 4 s; "three" lies between them.
  EXPECT_TRUE(absl::EndsWith(r.err, absl::StrCat("; reconnecting\n", a,
                                                 ": stream back; entries between "
                                                 "1970-01-01T00:00:02Z and 1970-01-01T00:00:04Z "
                                                 "may be missing\n")))
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
}

TEST_F(LogsPrefixTest, HostileMachinesNeitherStallOthersNorBreakTheOutput) {
  // Three MiB in one line, under gRPC's default limit of 4 MiB for a received message.
  const std::string big(3 << 20, 'x');
  const std::string a = Serve("a", {Entry(1, big)});
  // A machine that sends nothing but empty messages, as fast as it can.
  const std::string empty = Target("empty");
  machines_["empty"] = std::make_unique<testing::FakeMachine>(std::vector<std::string>{empty},
                                                              grpc::InsecureServerCredentials());
  // Messages without an entry print nothing; the loop ends when the client cancels and a write
  // fails.
  machines_["empty"]->On("Logs", [](testing::Call& call) {
    while (call.Write(dv::LogsResponse())) {
    }
    return grpc::Status::OK;
  });
  Subprocess follow(Args({a, empty}, {"-p", "-f"}));
  // The second machine never prints a line, yet its name still sets the width: "empty" is four
  // characters longer than "a".
  const std::string prefix = a + std::string(empty.size() - a.size(), ' ') + " | ";
  feeds_["a"]->Add(Entry(2, "after"));  // sent after the big entry
  ASSERT_TRUE(follow.WaitForOutput(prefix + "after\n", kPatience));
  // The other follow tests end with SIGTERM; an interrupt must count as success too.
  follow.Signal(SIGINT);
  SubprocessResult r = follow.Wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Compared inside EXPECT_TRUE so that a failure prints the size and not megabytes of text.
  EXPECT_TRUE(r.out == absl::StrCat(prefix, big, "\n", prefix, "after\n")) << r.out.size();
}

}  // namespace
}  // namespace nimb::cli
