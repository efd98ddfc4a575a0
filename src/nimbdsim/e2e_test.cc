// End-to-end tests: the real nimbctl against the real nimbd-sim, both run
// as programs, over loopback TCP with real TLS and over Unix sockets. Each
// daemon binds free ports (port 0) and announces them, so tests can run in
// parallel with anything else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "src/testing/nimbctl.h"
#include "src/testing/nimbd_sim.h"
#include "src/testing/output_lines.h"
#include "src/testing/subprocess.h"
#include "src/testing/temp_dir.h"

namespace nimb::nimbdsim {
namespace {

using testing::NimbdSim;
using testing::NimbdSimLog;
using testing::NimbdSimOptions;
using testing::RunSubprocess;
using testing::Subprocess;
using testing::SubprocessOptions;
using testing::SubprocessResult;

namespace fs = std::filesystem;

// Drives nimbctl and nimbd-sim as subprocesses and checks their exit codes, output and the files
// they leave. The suite generates one cluster configuration that its tests share, while each test
// has its own directory and starts its daemons with StartDaemon, whose announced addresses it
// hands to Nimbctl. Output is compared exactly, often through testing::Table, or by regular
// expression where ports, times or measurements vary. Commands that keep running are held as a
// Subprocess: the test waits for output, sends a signal, and then calls Wait for the exit code and
// the full output.
constexpr char kNimbctl[] = NIMBCTL_PATH;
constexpr char kNimbdSim[] = NIMBD_SIM_PATH;
// An upper bound and not a delay: WaitForOutputWhere returns as soon as its condition holds, and
// gives up only after this long.
constexpr absl::Duration kStartTimeout = absl::Seconds(20);

// Splits at newlines and drops the empty piece that a final newline leaves: "a\nb\n" gives {"a",
// "b"}, and empty text gives no lines. Only one such piece is dropped, so a blank last line still
// counts: "a\n\n" gives {"a", ""}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines = absl::StrSplit(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::vector<std::string> Sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return items;
}

// Holds config_dir_ for the whole suite, and temp_, dir_ and daemons_ for one test, since a new
// fixture object is made for each. The order of the members matters: dir_ is initialized from
// temp_, and daemons_ comes last so that it is destroyed first, before the directory that holds
// the daemons' state and logs.
class EndToEndTest : public ::testing::Test {
 protected:
  // One generated cluster configuration for all tests, as a user makes it.
  static void SetUpTestSuite() {
    config_dir_ = new testing::TempDir("nimbd-sim-e2e");
    testing::GenerateAlphaCluster(config_dir_->Path("cluster"));
  }
  static void TearDownTestSuite() { delete config_dir_; }

  static std::string MachineConfigPath() { return config_dir_->Path("cluster/machine.yaml"); }
  static std::string ClientConfigPath() { return config_dir_->Path("cluster/nimbconfig"); }

  // Starts nimbd-sim with the generated configuration, its own state
  // directory and its log in a file, and waits until it serves.
  NimbdSim& StartDaemon(std::vector<std::string> args = {}) {
    // Taken before the new element is added, so the first daemon gets state-0 and daemon-0.log and
    // the second state-1 and daemon-1.log. A daemon started later in a test, even on an address
    // used before, therefore has a state directory of its own.
    const size_t index = daemons_.size();
    return daemons_.emplace_back(
        NimbdSimOptions{.machine_config = MachineConfigPath(),
                        .state_dir = absl::StrCat(dir_, "/state-", index),
                        .args = std::move(args),
                        .log = NimbdSimLog::kToFile,
                        .log_file = absl::StrCat(dir_, "/daemon-", index, ".log")});
  }

  // Runs nimbctl with the generated client configuration against the
  // given endpoints.
  static SubprocessResult Nimbctl(const std::vector<std::string>& endpoints,
                                  std::vector<std::string> args) {
    // The global options come first and the caller's arguments follow, so those may begin with
    // further global options, as {"--insecure", "status"} does. A test that needs another timeout
    // builds its own command line.
    std::vector<std::string> argv = {
        "--config", ClientConfigPath(), "-e", absl::StrJoin(endpoints, ","), "--timeout", "10s"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunNimbctl(argv);
  }

  static testing::TempDir* config_dir_;
  testing::TempDir temp_{"nimbd-sim-e2e"};
  const std::string dir_ = temp_.path();
  std::deque<NimbdSim> daemons_;  // references stay valid as daemons are added
};

testing::TempDir* EndToEndTest::config_dir_ = nullptr;

TEST_F(EndToEndTest, StatusMetricsAndVersionOverMutualTls) {
  NimbdSim& daemon = StartDaemon();
  ASSERT_EQ(daemon.addresses().size(), 1u);
  const std::string target = daemon.addresses()[0];

  SubprocessResult status = Nimbctl({target}, {"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.err, "");
  // regex_match has to cover the whole output, so this also proves that there is one row and
  // nothing after it. The dots in target act as wildcards here, which still match the address
  // itself.
  EXPECT_TRUE(std::regex_match(
      status.out, std::regex("TARGET +NODE +HOSTNAME +STAGE +READY +CONDITIONS\n" + target +
                             " +node-a +node-a +RUNNING +true +Configured; Memory[^;]*; Disk.*\n")))
      << status.out;

  SubprocessResult metrics = Nimbctl({target}, {"metrics"});
  EXPECT_EQ(metrics.exit_code, 0) << metrics.err;
  // The total memory must start with a digit from 1 to 9 and so cannot be zero, while the
  // available amount may be.
  EXPECT_TRUE(std::regex_match(
      metrics.out,
      std::regex("TARGET +CPU +LOAD 1/5/15 +MEMORY AVAILABLE/TOTAL +DISKS AVAILABLE/TOTAL\n" +
                 target + R"( +\d+\.\d% +\d+\.\d\d/\d+\.\d\d/\d+\.\d\d +\d+/[1-9]\d* +.+\n)")))
      << metrics.out;

  // The daemon is built from the same tree, so it reports nimbctl's own
  // version.
  SubprocessResult version = Nimbctl({target}, {"version", "--remote"});
  EXPECT_EQ(version.exit_code, 0) << version.err;
  // Three lines are expected: nimbctl's own version, the table's header and one row. Dropping the
  // 8 characters of "nimbctl " from the first leaves the bare version that the daemon's row has to
  // repeat.
  std::vector<std::string> lines = Lines(version.out);
  ASSERT_EQ(lines.size(), 3u) << version.out;
  ASSERT_TRUE(lines[0].starts_with("nimbctl "));
  EXPECT_EQ(version.out,
            lines[0] + "\n" +
                testing::Table({"TARGET\tSERVER VERSION", target + "\t" + lines[0].substr(8)}));
}

// Merges the generated client configuration into a home directory in three different starting
// states, then runs status with nothing but an endpoint on the command line. No --config is
// passed, so the credentials for the call have to come from the merged context.
TEST_F(EndToEndTest, StatusThroughTheContextMergedIntoTheHomeConfiguration) {
  NimbdSim& daemon = StartDaemon();
  const std::string target = daemon.addresses()[0];
  struct Case {
    std::string name;
    std::function<void(const std::string& home)> prepare;
  };
  const Case cases[] = {
      {"no configuration yet", [](const std::string&) {}},
      {"an empty directory",
       [](const std::string& home) { fs::create_directories(home + "/.nimb"); }},
      {"an existing configuration",
       [](const std::string& home) {
         fs::create_directories(home + "/.nimb");
         // This case starts with another current context, so the expected output also shows that
         // merging switches to alpha. The temporary stream is destroyed at the end of the
         // statement, which closes the file before nimbctl reads it.
         std::ofstream(home + "/.nimb/config")
             << "context: lab\ncontexts:\n  lab: {endpoints: [lab]}\n";
       }},
  };
  for (const Case& c : cases) {
    // The distance from the start of the array is the index of the case, giving home-0 to home-2.
    // This works only because c is a reference into cases; with a copy the subtraction would be
    // meaningless.
    const std::string home = dir_ + "/home-" + std::to_string(&c - cases);
    c.prepare(home);
    SubprocessOptions options;
    // Both variables are set for the child so that the outcome depends on the prepared home and
    // not on the environment the tests run in.
    options.env["HOME"] = home;
    options.env["NIMBCONFIG"] = std::nullopt;
    SubprocessResult merged = testing::RunNimbctl({"config", "merge", ClientConfigPath()}, options);
    EXPECT_EQ(merged.exit_code, 0) << c.name << ": " << merged.err;
    EXPECT_EQ(merged.out, "added context \"alpha\"\ncurrent context is \"alpha\"\n") << c.name;

    SubprocessResult status =
        testing::RunNimbctl({"-e", target, "--timeout", "10s", "status"}, options);
    EXPECT_EQ(status.exit_code, 0) << c.name << ": " << status.err;
    EXPECT_TRUE(std::regex_search(status.out, std::regex(target + " +node-a +node-a +RUNNING ")))
        << c.name << ": " << status.out;
  }
}

TEST_F(EndToEndTest, K3sStatusAndKubeconfig) {
  NimbdSim& daemon = StartDaemon();
  const std::string target = daemon.addresses()[0];

  SubprocessResult k3s = Nimbctl({target}, {"k3s", "status"});
  EXPECT_EQ(k3s.exit_code, 0) << k3s.err;
  EXPECT_EQ(k3s.out, testing::Table({"TARGET\tPHASE\tVERSION\tREADY\tCONDITIONS",
                                     target + "\tREADY\tv1.33.3+k3s1\ttrue\t-"}));

  const std::string path = dir_ + "/kubeconfig";
  SubprocessResult kubeconfig = Nimbctl({target}, {"kubeconfig", "-o", path});
  EXPECT_EQ(kubeconfig.exit_code, 0) << kubeconfig.err;
  EXPECT_EQ(kubeconfig.out, "");
  const std::string written = testing::ReadFileText(path);
  // The server is named by the machine's hostname from its configuration, not by the loopback
  // address that nimbctl called.
  EXPECT_NE(written.find("server: https://node-a:6443\n"), std::string::npos) << written;
  EXPECT_NE(written.find("client-key-data: "), std::string::npos);
}

// The steps build on each other: an immediate apply writes machine.yaml, a staged one writes
// machine.staged.yaml beside it, and the reboot uses up the staged file. Moving the reboot ahead
// of the staged apply would leave nothing for it to consume.
TEST_F(EndToEndTest, ApplyConfigStoresTheDocumentAndStagingWaitsForReboot) {
  NimbdSim& daemon = StartDaemon();
  const std::string target = daemon.addresses()[0];

  SubprocessResult applied = Nimbctl({target}, {"apply-config", "-f", MachineConfigPath()});
  EXPECT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_EQ(applied.out, testing::Table({"TARGET\tAPPLIED\tREBOOT REQUIRED\tWARNINGS",
                                         target + "\ttrue\tfalse\t[]"}));
  const std::string stored = daemon.state_dir() + "/machine.yaml";
  // The document is stored byte for byte, not parsed and printed again, so comments and formatting
  // in it survive.
  EXPECT_EQ(testing::ReadFileText(stored), testing::ReadFileText(MachineConfigPath()));
  struct stat st {};
  // Stops the test if stat fails, since st would then hold no mode to check. The mask 0777 strips
  // the file type bits and leaves the permissions, which must let only the owner read and write a
  // document that contains the cluster's secrets.
  ASSERT_EQ(::stat(stored.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  SubprocessResult staged =
      Nimbctl({target}, {"apply-config", "--mode", "staged", "-f", MachineConfigPath()});
  EXPECT_EQ(staged.exit_code, 0) << staged.err;
  EXPECT_EQ(
      staged.out,
      testing::Table(
          {"TARGET\tAPPLIED\tREBOOT REQUIRED\tWARNINGS",
           target + "\ttrue\tfalse\t[configuration staged; it takes effect at the next reboot]"}));
  EXPECT_TRUE(fs::exists(daemon.state_dir() + "/machine.staged.yaml"));

  SubprocessResult reboot = Nimbctl({target}, {"reboot"});
  EXPECT_EQ(reboot.exit_code, 0) << reboot.err;
  EXPECT_EQ(reboot.out, testing::Table({"TARGET\tACCEPTED", target + "\ttrue"}));
  // Checked without polling, so the daemon has to have dealt with the staged file by the time it
  // answers the reboot call.
  EXPECT_FALSE(fs::exists(daemon.state_dir() + "/machine.staged.yaml"));

  // Has to follow the reboot closely, because the REBOOTING stage is shown for a short time only.
  SubprocessResult rebooting = Nimbctl({target}, {"status"});
  EXPECT_TRUE(
      std::regex_search(rebooting.out, std::regex(target + " +node-a +node-a +REBOOTING +false ")))
      << rebooting.out;

  SubprocessResult shutdown = Nimbctl({target}, {"shutdown"});
  EXPECT_EQ(shutdown.exit_code, 0) << shutdown.err;
  EXPECT_EQ(shutdown.out, testing::Table({"TARGET\tACCEPTED", target + "\ttrue"}));
}

TEST_F(EndToEndTest, LogsOfTheDaemonK3sAndKernel) {
  NimbdSim& daemon = StartDaemon();
  const std::string target = daemon.addresses()[0];
  // Puts a GetStatus call into the daemon's log. It is the latest call to have ended when the log
  // is read, so it must be the second of the two lines asked for below.
  ASSERT_EQ(Nimbctl({target}, {"status"}).exit_code, 0);

  SubprocessResult own = Nimbctl({target}, {"logs", "nimbd", "--tail", "2"});
  EXPECT_EQ(own.exit_code, 0) << own.err;
  std::vector<std::string> lines = Lines(own.out);
  ASSERT_EQ(lines.size(), 2u) << own.out;
  for (const std::string& line : lines) {
    EXPECT_TRUE(
        std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO .+)")))
        << line;
  }
  // The caller is named by its certificate's subject and groups.
  EXPECT_TRUE(std::regex_match(
      lines[1],
      std::regex(
          ".* GetStatus from \"alpha nimbctl admin\" \\(nimb:admin\\) ipv4:127.0.0.1:\\d+: OK")))
      << lines[1];

  SubprocessResult k3s = Nimbctl({target}, {"logs", "k3s", "--tail", "1"});
  EXPECT_EQ(k3s.exit_code, 0) << k3s.err;
  EXPECT_EQ(k3s.out, "level=info msg=\"Node node-a is ready\"\n");

  SubprocessResult kernel = Nimbctl({target}, {"logs", "dmesg", "--tail", "2"});
  // Tries the kernel log from the test itself to learn which result to expect, as the daemon runs
  // with the same rights. If it opens, the command has to succeed with lines that begin with '[';
  // if not, the daemon must report FailedPrecondition.
  const int kmsg = ::open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
  if (kmsg >= 0) {
    ::close(kmsg);
    EXPECT_EQ(kernel.exit_code, 0) << kernel.err;
    // At most two, since the kernel log may hold fewer lines than were asked for.
    EXPECT_LE(Lines(kernel.out).size(), 2u);
    for (const std::string& line : Lines(kernel.out)) EXPECT_EQ(line.front(), '[') << line;
  } else {
    EXPECT_EQ(kernel.exit_code, 1);
    EXPECT_NE(kernel.err.find("code = FailedPrecondition"), std::string::npos) << kernel.err;
  }
}

TEST_F(EndToEndTest, FollowingTheDaemonLogShowsNewCallsUntilInterrupted) {
  NimbdSim& daemon = StartDaemon();
  const std::string target = daemon.addresses()[0];
  // With --tail 0 no earlier lines are printed, so what appears comes from calls made while the
  // follower runs.
  Subprocess follow({kNimbctl, "--config", ClientConfigPath(), "-e", target, "logs", "nimbd",
                     "--tail", "0", "--follow"});
  // The follower's own call is logged only when it ends; other calls show
  // up while it runs, once its stream is open.
  bool seen = false;
  // A call that ends before the follower's stream is open would not be shown, so the call is
  // repeated until one is. Twenty attempts of up to 500 ms each allow about ten seconds, besides
  // the time of the calls themselves.
  for (int attempt = 0; attempt < 20 && !seen; ++attempt) {
    ASSERT_EQ(Nimbctl({target}, {"k3s", "status"}).exit_code, 0);
    seen = follow.WaitForOutput("GetK3sStatus from ", absl::Milliseconds(500));
  }
  EXPECT_TRUE(seen) << follow.output();
  follow.Signal(SIGINT);
  SubprocessResult result = follow.Wait();
  // An interrupt is the normal way to end a follow, so it counts as success. Compare
  // InterruptCancelsAFannedOutCommand, where the interrupt cuts off a command that has not
  // finished and the exit code is 1.
  EXPECT_EQ(result.exit_code, 0) << result.err;
  for (const std::string& line : Lines(result.out)) {
    EXPECT_TRUE(std::regex_match(line, std::regex(".* INFO GetK3sStatus from .*: OK"))) << line;
  }
}

// Reads the output of `process` until `done` holds for it; false if it
// did not within the start timeout.
template <class Done>
bool WaitForOutputWhere(Subprocess& process, Done done) {
  // The condition is tested before the deadline in each round, so output that has already arrived
  // is accepted without waiting, and the last output read is still looked at before giving up.
  const absl::Time until = absl::Now() + kStartTimeout;
  while (!done(process.output())) {
    if (absl::Now() >= until) return false;
    // Called only to take in more output for up to 50 ms. The text it looks for is a control
    // character that the watched command does not print, so the result is ignored and `done`
    // decides.
    process.WaitForOutput("\x01", absl::Milliseconds(50));
  }
  return true;
}

// The position of the first line of `output` at or after `from` that
// matches `line`, or npos.
size_t FindLine(const std::string& output, const std::string& line, size_t from = 0) {
  std::smatch match;
  // A `from` of npos is not below the size, so the text searched is empty and the result is npos
  // again. That lets calls be nested: if the inner line is not found, neither is the outer one.
  // The text is kept in a variable because match refers into it.
  const std::string rest = from < output.size() ? output.substr(from) : "";
  if (!std::regex_search(rest, match, std::regex("(^|\n)" + line + "\n"))) {
    return std::string::npos;
  }
  // The result lies just past the newline that ends the matched line. For "b" in "a\nb\n" the
  // match is "\nb\n" at position 1 with length 3, which gives 4. A search continued from there
  // meets the next line at the start of its text, where ^ matches it.
  return from + static_cast<size_t>(match.position(0)) + match.length(0);
}

TEST_F(EndToEndTest, WatchFollowsARebootAndAMachineThatComesBack) {
  NimbdSim& daemon = StartDaemon();
  const std::string target = daemon.addresses()[0];
  Subprocess watch({kNimbctl, "--config", ClientConfigPath(), "-e", target, "status", "--watch"});
  // The watch output is matched with exactly two spaces between the columns, since its rows are
  // printed as they come and are not aligned like a table.
  const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ  )";
  const std::string running = time + target + "  node-a  node-a  RUNNING  true  Configured; .*";
  const std::string rebooting =
      time + target + "  node-a  node-a  REBOOTING  false  Configured; Rebooting; .*";
  const std::string failed = time + target + "  Unavailable: the daemon is stopping";
  ASSERT_TRUE(WaitForOutputWhere(watch, [&](const std::string& out) {
    return FindLine(out, running) != std::string::npos;
  })) << watch.output();

  ASSERT_EQ(Nimbctl({target}, {"reboot"}).exit_code, 0);
  ASSERT_TRUE(WaitForOutputWhere(watch, [&](const std::string& out) {
    // The inner search gives the end of the REBOOTING line and the outer one looks for RUNNING
    // after it. Without that order the RUNNING line from before the reboot would satisfy the
    // condition at once.
    return FindLine(out, running, FindLine(out, rebooting)) != std::string::npos;
  })) << watch.output();

  // The same daemon stopped and started again on the same address.
  const size_t before_stop = watch.output().size();
  daemon.Stop();
  ASSERT_TRUE(WaitForOutputWhere(watch, [&](const std::string& out) {
    return FindLine(out, failed, before_stop) != std::string::npos;
  })) << watch.output();
  // Binds the address that the stopped daemon has given up. A free port would not do, as the
  // running watch keeps asking for the old target.
  StartDaemon({"--listen", target});
  ASSERT_TRUE(WaitForOutputWhere(watch, [&](const std::string& out) {
    return FindLine(out, running, FindLine(out, failed, before_stop)) != std::string::npos;
  })) << watch.output();

  watch.Signal(SIGINT);
  SubprocessResult result = watch.Wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.out.starts_with("TIME  TARGET  NODE  HOSTNAME  STAGE  READY  CONDITIONS\n"));
}

TEST_F(EndToEndTest, ClientsWithoutACertificateAreRefused) {
  NimbdSim& daemon = StartDaemon();
  const std::string target = daemon.addresses()[0];
  SubprocessResult result = Nimbctl({target}, {"--insecure", "status"});
  EXPECT_EQ(result.exit_code, 1);
  // The header goes to standard output even though no target answered; the failure appears on
  // standard error only.
  EXPECT_EQ(result.out, testing::Table({"TARGET\tNODE\tHOSTNAME\tSTAGE\tREADY\tCONDITIONS"}));
  EXPECT_TRUE(result.err.starts_with(target + ": Unavailable: ")) << result.err;
}

TEST_F(EndToEndTest, MaintenanceModeIsPinnedByItsFingerprint) {
  NimbdSim& daemon = StartDaemon({"--maintenance"});
  const std::string target = daemon.addresses()[0];
  // The fingerprint is 64 lowercase hexadecimal digits, that is 32 bytes. The test stops here if
  // it is not, because the steps below pass it on and alter its first digit.
  ASSERT_TRUE(std::regex_match(daemon.fingerprint(), std::regex("[0-9a-f]{64}")))
      << daemon.fingerprint();

  SubprocessResult pinned =
      Nimbctl({target}, {"--insecure", "--cert-fingerprint", daemon.fingerprint(), "status"});
  EXPECT_EQ(pinned.exit_code, 0) << pinned.err;
  EXPECT_TRUE(
      std::regex_search(pinned.out, std::regex(target + " +node-a +node-a +MAINTENANCE +true ")))
      << pinned.out;

  std::string wrong = daemon.fingerprint();
  // Changes the first digit to one that surely differs: '0' becomes '1' and anything else becomes
  // '0'. The value keeps its valid form, so it can be refused only because it does not match.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  SubprocessResult mismatch =
      Nimbctl({target}, {"--insecure", "--cert-fingerprint", wrong, "status"});
  EXPECT_EQ(mismatch.exit_code, 1);
  EXPECT_EQ(mismatch.out, testing::Table({"TARGET\tNODE\tHOSTNAME\tSTAGE\tREADY\tCONDITIONS"}));
  EXPECT_NE(mismatch.err.find("peer SPKI fingerprint does not match"), std::string::npos)
      << mismatch.err;

  // Without --insecure the self-signed certificate is not trusted.
  SubprocessResult operational = Nimbctl({target}, {"status"});
  EXPECT_EQ(operational.exit_code, 1);
  EXPECT_TRUE(operational.err.starts_with(target + ": Unavailable: ")) << operational.err;
}

TEST_F(EndToEndTest, UnixSocketsArePlaintext) {
  const std::string socket = "unix://" + dir_ + "/api.sock";
  NimbdSim& daemon = StartDaemon({"--listen", socket});
  // A socket is announced just as it was given, in contrast to port 0, which is announced as the
  // port that was bound.
  ASSERT_EQ(daemon.addresses(), std::vector<std::string>{socket});
  SubprocessResult status = Nimbctl({socket}, {"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_TRUE(
      std::regex_search(status.out, std::regex("\n" + socket + " +node-a +node-a +RUNNING +true ")))
      << status.out;
}

TEST_F(EndToEndTest, FleetWithASlowAndAFailingMachine) {
  NimbdSim& healthy = StartDaemon({"--listen", "127.0.0.1:0", "--listen", "127.0.0.1:0"});
  // A latency of three seconds is far above the 500 ms timeout used below, so this target has to
  // run into its deadline, while the failing one answers at once with the injected error.
  NimbdSim& slow = StartDaemon({"--latency", "3s"});
  NimbdSim& failing = StartDaemon({"--fail", "GetK3sStatus=UNAVAILABLE"});
  const std::string slow_target = slow.addresses()[0];
  const std::string failing_target = failing.addresses()[0];
  std::vector<std::string> targets = healthy.addresses();
  targets.insert(targets.end(), {slow_target, failing_target});

  // Built by hand because Nimbctl passes a timeout of 10 s, which would outlast the latency of the
  // slow daemon and let its call succeed.
  std::vector<std::string> args = {"--config",  ClientConfigPath(),
                                   "-e",        absl::StrJoin(targets, ","),
                                   "--timeout", "500ms",
                                   "k3s",       "status"};
  SubprocessResult result = testing::RunNimbctl(args);
  EXPECT_EQ(result.exit_code, 1);
  std::vector<std::string> rows = {"TARGET\tPHASE\tVERSION\tREADY\tCONDITIONS"};
  for (const std::string& target : Sorted(healthy.addresses())) {
    rows.push_back(target + "\tREADY\tv1.33.3+k3s1\ttrue\t-");
  }
  EXPECT_EQ(result.out, testing::Table(rows));

  // The per-target lines first, then the final error, both in target order.
  std::vector<std::string> short_lines, final_lines;
  // The ports are picked at run time, so which of the two targets sorts first differs from run to
  // run. The expected lines are therefore made in a loop over the sorted addresses.
  for (const std::string& target : Sorted({slow_target, failing_target})) {
    const bool slow = target == slow_target;
    const std::string code = slow ? "DeadlineExceeded" : "Unavailable";
    const std::string message =
        slow ? "context deadline exceeded" : "injected failure of GetK3sStatus";
    short_lines.push_back(absl::StrCat(target, ": ", code, ": ", message));
    final_lines.push_back(absl::StrCat(target, ": rpc error: code = ", code, " desc = ", message));
  }
  EXPECT_EQ(result.err, absl::StrCat(absl::StrJoin(short_lines, "\n"), "\n",
                                     absl::StrJoin(final_lines, "\n"), "\n"));
}

TEST_F(EndToEndTest, InterruptCancelsAFannedOutCommand) {
  // The same length as the --latency argument below. Finishing sooner shows that the interrupt
  // ended the calls and that nimbctl did not wait for their answers.
  constexpr absl::Duration kLatency = absl::Seconds(10);
  std::vector<std::string> args = {"--latency", "10s"};
  for (int i = 0; i < 6; ++i) args.insert(args.end(), {"--listen", "127.0.0.1:0"});
  NimbdSim& daemon = StartDaemon(args);
  ASSERT_EQ(daemon.addresses().size(), 6u);
  const std::vector<std::string> targets = Sorted(daemon.addresses());

  const absl::Time start = absl::Now();
  Subprocess status({kNimbctl, "--config", ClientConfigPath(), "-e",
                     absl::StrJoin(daemon.addresses(), ","), "status"});
  // Four calls are in flight (the fan-out's limit), two wait for a worker.
  absl::SleepFor(absl::Seconds(1));
  status.Signal(SIGINT);
  SubprocessResult result = status.Wait();
  EXPECT_LT(absl::Now() - start, kLatency);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, testing::Table({"TARGET\tNODE\tHOSTNAME\tSTAGE\tREADY\tCONDITIONS"}));
  std::vector<std::string> lines = Lines(result.err);
  // Two lines for each of the six targets: first the six short ones, then the six of the final
  // error, so lines[6 + i] belongs to the same target as lines[i].
  ASSERT_EQ(lines.size(), 12u) << result.err;
  for (size_t i = 0; i < targets.size(); ++i) {
    EXPECT_EQ(lines[i], targets[i] + ": Canceled: context canceled");
    // Only the start and the end of the final lines are checked; what stands between them is left
    // open.
    EXPECT_TRUE(lines[6 + i].starts_with(targets[i] + ": ")) << lines[6 + i];
    EXPECT_TRUE(lines[6 + i].ends_with("context canceled")) << lines[6 + i];
  }
}

TEST_F(EndToEndTest, OneDaemonServesHundredsOfEndpoints) {
  constexpr int kEndpoints = 200;
  std::vector<std::string> args;
  // Port 0 makes the system choose a free port for each listener, so the 200 addresses need no
  // range set aside for them.
  for (int i = 0; i < kEndpoints; ++i) args.insert(args.end(), {"--listen", "127.0.0.1:0"});
  NimbdSim& daemon = StartDaemon(args);
  ASSERT_EQ(daemon.addresses().size(), static_cast<size_t>(kEndpoints));
  SubprocessResult result = Nimbctl(daemon.addresses(), {"reboot"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> rows = {"TARGET\tACCEPTED"};
  // Every address must have a row of its own, so one that was announced but not served would show
  // up here as a difference.
  for (const std::string& target : Sorted(daemon.addresses())) rows.push_back(target + "\ttrue");
  EXPECT_EQ(result.out, testing::Table(rows));
}

TEST_F(EndToEndTest, OnlyTls13IsAccepted) {
  // Maintenance mode asks for no client certificate, so a TLS 1.2
  // handshake could only fail for its version.
  NimbdSim& daemon = StartDaemon({"--maintenance"});
  // Attempts one handshake with the given version as the highest allowed and returns whether it
  // completed. Running it for both versions matters: the success with TLS 1.3 shows that the rest
  // of the setup is right, so the failure with TLS 1.2 comes from the version.
  auto handshake = [&](int max_version) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    SSL_CTX_set_max_proto_version(ctx.get(), max_version);
    // The protocol list in its wire format: each name follows a byte with its length, here 2 for
    // "h2".
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof kAlpn);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{.sin_family = AF_INET,
                        .sin_port = htons(static_cast<uint16_t>(daemon.port())),
                        .sin_addr = {htonl(INADDR_LOOPBACK)},
                        .sin_zero = {}};
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, fd);
    // Only a return value of 1 means a completed handshake. The client context does not verify the
    // server by default, so the self-signed certificate of maintenance mode does not get in the
    // way.
    const bool connected = SSL_connect(ssl) == 1;
    SSL_free(ssl);
    ::close(fd);
    // A failed handshake leaves entries in the thread's OpenSSL error queue. Clearing them keeps
    // the first attempt from affecting how errors of the next are read.
    ERR_clear_error();
    return connected;
  };
  EXPECT_FALSE(handshake(TLS1_2_VERSION));
  EXPECT_TRUE(handshake(TLS1_3_VERSION));
}

TEST_F(EndToEndTest, RefusesAnInvalidConfigurationLikeValidateConfig) {
  std::string yaml = testing::ReadFileText(MachineConfigPath());
  // The underscore is what makes the hostname invalid. 16 is the length of the text taken out,
  // "hostname: node-a"; the text put in may be longer.
  yaml.replace(yaml.find("hostname: node-a"), 16, "hostname: bad_host");
  const std::string invalid = dir_ + "/invalid.yaml";
  std::ofstream(invalid) << yaml;
  SubprocessResult daemon = RunSubprocess({kNimbdSim, "--config", invalid});
  SubprocessResult validate = testing::RunNimbctl({"validate", "config", "-f", invalid});
  EXPECT_EQ(daemon.exit_code, 2);
  EXPECT_EQ(validate.exit_code, 2);
  EXPECT_EQ(daemon.out, "");
  // The violation lines match; the final line is the daemon's log line.
  std::vector<std::string> daemon_lines = Lines(daemon.err);
  std::vector<std::string> validate_lines = Lines(validate.err);
  ASSERT_EQ(daemon_lines.size(), validate_lines.size()) << daemon.err;
  EXPECT_EQ(daemon_lines.front(), "machine.hostname: must be a valid DNS hostname");
  // Both programs must print the same violations in the same order. The last line of each is left
  // out, since there the daemon writes a log line with a time and nimbctl writes its own closing
  // message.
  EXPECT_EQ(std::vector(daemon_lines.begin(), daemon_lines.end() - 1),
            std::vector(validate_lines.begin(), validate_lines.end() - 1));
  EXPECT_TRUE(daemon_lines.back().ends_with(" ERROR machine configuration is invalid"))
      << daemon_lines.back();

  const std::string empty = dir_ + "/empty.yaml";
  // Opening the stream is enough to create the file, and flushing writes nothing, so the file
  // exists with no content.
  std::ofstream(empty).flush();
  SubprocessResult unloadable = RunSubprocess({kNimbdSim, "--config", empty});
  EXPECT_EQ(unloadable.exit_code, 2);
  EXPECT_TRUE(unloadable.err.ends_with(
      " ERROR machine configuration is invalid: machine configuration is empty\n"))
      << unloadable.err;
}

// Bad flags exit with 1, whereas an invalid configuration exits with 2. The configuration passed
// here is the valid one, so the flags are the only reason for a refusal.
TEST_F(EndToEndTest, RefusesBadFlags) {
  for (std::vector<std::string> flags : {std::vector<std::string>{"--listen", "nowhere"},
                                         {"--fail", "NoSuchMethod=14"},
                                         {"--fail", "GetStatus=NOPE"},
                                         {"--latency", "soon"},
                                         {"--unknown"}}) {
    std::vector<std::string> argv = {kNimbdSim, "--config", MachineConfigPath()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    SubprocessResult result = RunSubprocess(argv);
    EXPECT_EQ(result.exit_code, 1) << flags[0] << ": " << result.err;
    EXPECT_EQ(result.out, "");
  }
  // This rate is well formed and fails only for its size, ten times the upper limit of 100000/s,
  // so the message has to name the range.
  SubprocessResult too_fast =
      RunSubprocess({kNimbdSim, "--config", MachineConfigPath(), "--log-rate", "1000000/s"});
  EXPECT_EQ(too_fast.exit_code, 1);
  EXPECT_TRUE(
      too_fast.err.ends_with(" ERROR invalid log rate \"1000000/s\": want 0/s to 100000/s\n"))
      << too_fast.err;
}

// Gives the daemon a TMPDIR that nothing else uses and no state directory, so whatever it creates
// for itself is visible there. It is constructed directly because StartDaemon always passes a
// state directory.
TEST_F(EndToEndTest, StopsCleanlyOnSigtermAndRemovesItsTemporaryState) {
  const std::string tmp = dir_ + "/tmp";
  fs::create_directory(tmp);
  SubprocessOptions options;
  options.env["TMPDIR"] = tmp;
  NimbdSim daemon({.machine_config = MachineConfigPath(), .process = options});
  ASSERT_TRUE(daemon.ready());
  // The directory must hold something while the daemon runs; otherwise finding it empty after the
  // stop would prove nothing.
  EXPECT_FALSE(fs::is_empty(tmp));
  SubprocessResult result = daemon.Stop();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(result.err.ends_with(" INFO stopped\n")) << result.err;
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(EndToEndTest, NetworkConfigurationReadBackDriftAndDryRun) {
  NimbdSim& daemon = StartDaemon();
  ASSERT_EQ(daemon.addresses().size(), 1u);
  const std::string target = daemon.addresses()[0];

  SubprocessResult network = Nimbctl({target}, {"network"});
  EXPECT_EQ(network.exit_code, 0) << network.err;
  EXPECT_TRUE(std::regex_search(
      network.out,
      std::regex("^TARGET +INTERFACE +LINK +HARDWARE ADDRESS +ADDRESSES +GATEWAY +DNS\n")))
      << network.out;
  EXPECT_TRUE(
      std::regex_search(network.out, std::regex("\n" + target + " +lo +up +- +127\\.0\\.0\\.1/8")))
      << network.out;

  // The machine's copy comes back without its secrets.
  const std::string document = testing::ReadFileText(MachineConfigPath());
  // 14 is the length of "clusterToken: ", so token_at is where the value begins, and the token
  // runs from there to the end of its line. It is used below to check that the secret does not
  // turn up in nimbctl's output.
  const size_t token_at = document.find("clusterToken: ") + 14;
  const std::string token = document.substr(token_at, document.find('\n', token_at) - token_at);
  SubprocessResult read_back = Nimbctl({target}, {"get-config"});
  EXPECT_EQ(read_back.exit_code, 0) << read_back.err;
  EXPECT_EQ(read_back.err, "note: the machine redacted the secrets in this configuration\n");
  EXPECT_TRUE(read_back.out.starts_with("apiVersion: ")) << read_back.out;
  EXPECT_EQ(read_back.out.find(token), std::string::npos);

  // The local file holds the real secrets and the machine's answer does not, yet the two must
  // compare as equal.
  SubprocessResult same = Nimbctl({target}, {"diff-config", "-f", MachineConfigPath()});
  EXPECT_EQ(same.exit_code, 0) << same.err;
  EXPECT_EQ(same.out, target + ": in sync\n");

  const std::string renamed_path = dir_ + "/renamed.yaml";
  std::string renamed = document;
  renamed.replace(renamed.find("hostname: node-a"), 16, "hostname: node-b");
  std::ofstream(renamed_path) << renamed;
  SubprocessResult drift = Nimbctl({target}, {"diff-config", "-f", renamed_path});
  // An exit code of 1 tells a script that the configurations differ, while 0 means that they are
  // in sync.
  EXPECT_EQ(drift.exit_code, 1);
  EXPECT_NE(drift.out.find("-    hostname: node-a\n+    hostname: node-b\n"), std::string::npos)
      << drift.out;
  EXPECT_EQ(drift.out.find(token), std::string::npos);

  // A dry run checks the document on the machine and changes nothing there.
  SubprocessResult dry_run = Nimbctl({target}, {"apply-config", "--dry-run", "-f", renamed_path});
  EXPECT_EQ(dry_run.exit_code, 0) << dry_run.err;
  EXPECT_EQ(dry_run.out, testing::Table({"TARGET\tVALID\tVIOLATIONS", target + "\ttrue\t-"}));
  // The original document is still in sync after the dry run, so the new hostname was checked but
  // not taken over. The real apply below then makes the renamed document the one in sync.
  EXPECT_EQ(Nimbctl({target}, {"diff-config", "-f", MachineConfigPath()}).exit_code, 0);

  SubprocessResult applied = Nimbctl({target}, {"apply-config", "-f", renamed_path});
  EXPECT_EQ(applied.exit_code, 0) << applied.err;
  SubprocessResult after = Nimbctl({target}, {"diff-config", "-f", renamed_path});
  EXPECT_EQ(after.exit_code, 0) << after.out << after.err;
}

TEST_F(EndToEndTest, APortAlreadyInUseIsRefused) {
  NimbdSim& first = StartDaemon();
  ASSERT_EQ(first.addresses().size(), 1u);
  const std::string busy = first.addresses()[0];

  // Run without a wrapper from the fixture, since the test needs the exit code and the exact
  // output of a daemon that should not start.
  Subprocess second({kNimbdSim, "--config", MachineConfigPath(), "--listen", busy});
  const bool ready = second.WaitForOutput("ready\n", kStartTimeout);
  // Needed only if the second daemon starts after all: Wait would otherwise not return, and the
  // test would hang where it should fail.
  if (ready) second.Signal(SIGTERM);
  SubprocessResult refused = second.Wait();
  EXPECT_FALSE(ready);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(
      refused.err.ends_with(absl::StrCat(" ERROR listen ", busy, ": address already in use\n")))
      << refused.err;

  // The first daemon keeps every connection.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Nimbctl({busy}, {"version"}).exit_code, 0);
  }
}

TEST_F(EndToEndTest, FleetServesAMachineOfItsOwnOnEachAddress) {
  NimbdSim& fleet = StartDaemon(
      {"--fleet", "--listen", "127.0.0.1:0", "--listen", "127.0.0.1:0", "--listen", "127.0.0.1:0"});
  ASSERT_EQ(fleet.addresses().size(), 3u);
  const std::vector<std::string>& machines = fleet.addresses();

  SubprocessResult rebooted = Nimbctl({machines[1]}, {"reboot"});
  EXPECT_EQ(rebooted.exit_code, 0) << rebooted.err;
  // Within the three seconds that a reboot shows for.
  SubprocessResult status = Nimbctl(machines, {"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  // One stage for each position: the reboot was sent to machines[1] alone, so the machines on
  // either side must stay RUNNING although one process serves all three.
  const std::string stages[] = {"RUNNING", "REBOOTING", "RUNNING"};
  for (size_t i = 0; i < machines.size(); ++i) {
    EXPECT_TRUE(
        std::regex_search(status.out, std::regex(absl::StrCat("\n", machines[i], " +node-a-", i + 1,
                                                              " +node-a +", stages[i], " "))))
        << i << "\n"
        << status.out;
  }
  // Counts from 1 to match the names, so the fleet's state directory has to contain node-a-1,
  // node-a-2 and node-a-3.
  for (size_t i = 1; i <= machines.size(); ++i) {
    EXPECT_TRUE(std::filesystem::is_directory(absl::StrCat(fleet.state_dir(), "/node-a-", i))) << i;
  }

  // The configuration every machine started from, applied at once and then
  // staged for a reboot: the machine keeps the name of its position.
  const auto expect_named_by_position = [&](const std::string& step) {
    // Asks the third machine alone and expects the node name node-a-3 beside the hostname node-a.
    // The step is printed on failure because the same check runs after two different ways of
    // applying the document.
    SubprocessResult status = Nimbctl({machines[2]}, {"status"});
    EXPECT_TRUE(std::regex_search(
        status.out, std::regex(absl::StrCat("\n", machines[2], " +node-a-3 +node-a "))))
        << step << "\n"
        << status.out;
  };
  SubprocessResult applied = Nimbctl({machines[2]}, {"apply-config", "-f", MachineConfigPath()});
  EXPECT_EQ(applied.exit_code, 0) << applied.err;
  expect_named_by_position("applied");
  // Staging does not change the running machine, so the reboot below has to come before the name
  // is checked again.
  SubprocessResult staged =
      Nimbctl({machines[2]}, {"apply-config", "--mode", "staged", "-f", MachineConfigPath()});
  EXPECT_EQ(staged.exit_code, 0) << staged.err;
  SubprocessResult reboot = Nimbctl({machines[2]}, {"reboot"});
  EXPECT_EQ(reboot.exit_code, 0) << reboot.err;
  expect_named_by_position("staged, then rebooted");

  SubprocessResult help = testing::RunSubprocess({kNimbdSim, "--help"});
  EXPECT_NE(help.out.find("--fleet"), std::string::npos) << help.out;
}

TEST_F(EndToEndTest, AConfigurationSavedWithGetConfigComparesButIsNotApplied) {
  NimbdSim& daemon = StartDaemon();
  ASSERT_EQ(daemon.addresses().size(), 1u);
  const std::string target = daemon.addresses()[0];
  SubprocessResult saved = Nimbctl({target}, {"get-config"});
  // Stops here on failure, because the saved output is the input of every later step.
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  const std::string current = dir_ + "/cur.yaml";
  testing::WriteFileText(current, saved.out);

  SubprocessResult same = Nimbctl({target}, {"diff-config", "-f", current});
  EXPECT_EQ(same.exit_code, 0) << same.err;
  EXPECT_EQ(same.out, target + ": in sync\n");
  EXPECT_EQ(same.err, "");

  // The fields other than the secrets are still compared.
  std::string renamed = saved.out;
  // Replaces the 16 characters of "hostname: node-a", leaving the redacted secrets as they were.
  // The difference reported below therefore comes from the hostname alone.
  renamed.replace(renamed.find("hostname: node-a"), 16, "hostname: node-b");
  const std::string renamed_path = dir_ + "/renamed.yaml";
  testing::WriteFileText(renamed_path, renamed);
  SubprocessResult drift = Nimbctl({target}, {"diff-config", "-f", renamed_path});
  EXPECT_EQ(drift.exit_code, 1);
  EXPECT_NE(drift.out.find("-    hostname: node-a\n+    hostname: node-b\n"), std::string::npos)
      << drift.out;

  // A dry run is refused just like a real apply: both exit with 2, print nothing on standard
  // output and name the file in the error.
  for (const std::vector<std::string>& apply :
       {std::vector<std::string>{"apply-config", "-f", current},
        std::vector<std::string>{"apply-config", "--dry-run", "-f", current}}) {
    SubprocessResult refused = Nimbctl({target}, apply);
    EXPECT_EQ(refused.exit_code, 2) << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, current +
                               " holds redacted secrets (as get-config prints them): it cannot be "
                               "applied\n");
  }
  // The log shows where the refusal took place. Neither an apply nor a validate call reached the
  // daemon, while the GetConfiguration entry confirms that such calls would have been recorded.
  const std::string log = daemon.Log();
  EXPECT_EQ(log.find("ApplyConfiguration from"), std::string::npos) << log;
  EXPECT_EQ(log.find("ValidateConfiguration from"), std::string::npos) << log;
  EXPECT_NE(log.find("GetConfiguration from"), std::string::npos) << log;
}

}  // namespace
}  // namespace nimb::nimbdsim
