// The fleet commands run as the real binary against in-process machine
// servers on Unix sockets, so that output, messages and exit statuses are
// checked as a user sees them.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "absl/strings/str_cat.h"
#include "cluster/v1alpha1/cluster.grpc.pb.h"
#include "diagnostics/v1alpha1/diagnostics.grpc.pb.h"
#include "machine/v1alpha1/machine.grpc.pb.h"
#include "src/testing/canned_machine.h"
#include "src/testing/fake_machine.h"
#include "src/testing/nimbctl.h"
#include "src/testing/subprocess.h"
#include "src/testing/temp_dir.h"

namespace nimb::cli {
namespace {

using testing::CannedAnswers;
using testing::Subprocess;
using testing::SubprocessOptions;
using testing::SubprocessResult;

namespace mv = machine::v1alpha1;
namespace cv = cluster::v1alpha1;
namespace dv = diagnostics::v1alpha1;

// Drives the nimbctl binary through status, power, version, k3s, apply-config, logs and kubeconfig
// commands and compares standard output, standard error and exit status with exact text. A test
// fills in canned answers, starts a machine per answer with AddMachine, and stores the path from
// WriteClientConfig in config_path_, which Nimbctl passes to the run. The servers stay in
// machines_ under their socket names, so that a test can afterwards ask how often one was called
// and with what request. Tests that need to signal a running command start a Subprocess themselves
// and set NIMBCONFIG by hand.
class FleetTest : public ::testing::Test {
 protected:
  // Starts a machine on a Unix socket named `name`; returns its target.
  std::string AddMachine(const std::string& name, const CannedAnswers& answers) {
    std::string target = "unix://" + dir_ + "/" + name;
    // Use a name once per test: assigning over an entry would stop the older server after the new
    // one had started on the same socket path.
    machines_[name] =
        testing::StartCannedMachine({target}, grpc::InsecureServerCredentials(), answers);
    return target;
  }

  // A client configuration whose one context lists `targets` as endpoints.
  std::string WriteClientConfig(const std::vector<std::string>& targets) {
    // The path is the same on each call, so a second call replaces the first configuration. The
    // file is closed on return, before a command can read it.
    std::string path = dir_ + "/nimbconfig";
    std::ofstream file(path);
    file << "context: test\ncontexts:\n  test:\n    endpoints:\n";
    for (const std::string& t : targets) file << "      - " << t << "\n";
    return path;
  }

  // Reads config_path_ at the time of the call, so a test can switch configurations between runs.
  // It is empty until the test sets it.
  SubprocessResult Nimbctl(std::vector<std::string> args, std::string stdin_data = "") {
    return testing::RunNimbctl(std::move(args), config_path_, dir_, std::move(stdin_data));
  }

  // The order of these members matters: dir_ is initialized from temp_, and since destruction runs
  // backwards, the servers in machines_ stop before temp_ is destroyed.
  testing::TempDir temp_{"nimbctl-fleet"};
  const std::string dir_ = temp_.path();
  std::string config_path_;
  std::map<std::string, std::unique_ptr<testing::FakeMachine>> machines_;
};

// No conditions are set, which the status table shows as "-". For "node-a" the hostname becomes
// "node-a.lan".
mv::GetStatusResponse RunningStatus(const std::string& node) {
  mv::GetStatusResponse r;
  r.mutable_status()->set_node_id(node);
  r.mutable_status()->set_hostname(node + ".lan");
  r.mutable_status()->set_stage(mv::MACHINE_STAGE_RUNNING);
  r.mutable_status()->set_ready(true);
  return r;
}

TEST_F(FleetTest, StatusPartialFailure) {
  CannedAnswers good;
  good.status = RunningStatus("node-a");
  CannedAnswers bad;
  // The line break tells the two reports apart: the line per target shows it as a space, the final
  // error keeps it.
  bad.failure = grpc::Status(grpc::StatusCode::UNAVAILABLE, "maintenance\nwindow");
  std::string a = AddMachine("a.sock", good);
  std::string b = AddMachine("b.sock", bad);
  config_path_ = WriteClientConfig({b, a});
  SubprocessResult r = Nimbctl({"status"});
  EXPECT_EQ(r.exit_code, 1);
  // The first column is as wide as the longest target plus a gap of two. TARGET takes 6 of those
  // characters, which leaves a.size() + 2 - 6 = a.size() - 4 spaces; a target of 30 characters
  // gives 26.
  EXPECT_EQ(r.out, absl::StrCat("TARGET", std::string(a.size() - 4, ' '),
                                "NODE    HOSTNAME    STAGE    READY  CONDITIONS\n", a,
                                "  node-a  node-a.lan  RUNNING  true   -\n"));
  EXPECT_EQ(r.err, absl::StrCat(b, ": Unavailable: maintenance window\n", b,
                                ": rpc error: code = Unavailable desc = maintenance\nwindow\n"));
}

TEST_F(FleetTest, AllTargetsFailPrintsHeaderOnly) {
  CannedAnswers bad;
  bad.failure = grpc::Status(grpc::StatusCode::INTERNAL, "boom");
  std::string a = AddMachine("a.sock", bad);
  config_path_ = WriteClientConfig({a});
  for (const char* command : {"metrics", "reboot", "shutdown"}) {
    SubprocessResult r = Nimbctl({command});
    EXPECT_EQ(r.exit_code, 1) << command;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    EXPECT_EQ(r.err, absl::StrCat(a, ": Internal: boom\n", a,
                                  ": rpc error: code = Internal desc = boom\n"));
  }
  // Without rows the columns shrink to their titles, so the header can be compared literally.
  SubprocessResult k3s = Nimbctl({"k3s", "status"});
  EXPECT_EQ(k3s.out, "TARGET  PHASE  VERSION  READY  CONDITIONS\n");
}

TEST_F(FleetTest, PowerCommandsShowAcceptance) {
  // no keeps the default, accepted = false. A machine that declines has still answered, so the run
  // below exits with 0.
  CannedAnswers yes, no;
  yes.reboot.set_accepted(true);
  std::string a = AddMachine("a.sock", yes);
  std::string b = AddMachine("b.sock", no);
  config_path_ = WriteClientConfig({a, b});
  SubprocessResult r = Nimbctl({"reboot"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string pad(a.size() - 4, ' ');
  EXPECT_EQ(r.out, absl::StrCat("TARGET", pad, "ACCEPTED\n", a, "  true\n", b, "  false\n"));
  EXPECT_EQ(Nimbctl({"reboot", "now"}).err, "unknown command \"now\" for \"nimbctl reboot\"\n");
  // Still 1 from the first reboot: the run with the stray argument failed before calling a
  // machine.
  EXPECT_EQ(machines_["a.sock"]->calls(), 1);
}

TEST_F(FleetTest, VersionRemote) {
  CannedAnswers with, without;
  // The tab has to come out as a space, or it would upset the table.
  with.version.mutable_version()->set_version("v1\t2");
  with.version.mutable_version()->set_revision("abc");
  with.version.mutable_version()->mutable_build_time()->set_seconds(1785505315);
  // The 5 nanoseconds must not show: 1785505315 seconds print as 2026-07-31T13:41:55Z, without a
  // fraction.
  with.version.mutable_version()->mutable_build_time()->set_nanos(5);
  std::string a = AddMachine("a.sock", with);
  std::string b = AddMachine("b.sock", without);
  config_path_ = WriteClientConfig({a, b});
  SubprocessResult r = Nimbctl({"version", "--remote"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string pad(a.size() - 4, ' ');
  // Skips the client's own line, which comes first and is checked by its prefix below.
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1),
            absl::StrCat("TARGET", pad, "SERVER VERSION\n", a,
                         "  v1 2 (abc) built 2026-07-31T13:41:55Z\n", b, "  unknown (unknown)\n"));
  EXPECT_TRUE(r.out.starts_with("nimbctl "));
}

TEST_F(FleetTest, VersionRemoteWithoutContextPrintsClientLineFirst) {
  config_path_ = dir_ + "/missing";
  SubprocessResult r = Nimbctl({"version", "--remote"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.starts_with("nimbctl ")) << r.out;
  EXPECT_TRUE(r.err.starts_with("read client configuration \"" + dir_ + "/missing\": ")) << r.err;
}

TEST_F(FleetTest, K3sStatusPhases) {
  CannedAnswers ready, unknown, none;
  ready.k3s.mutable_status()->set_phase(cv::K3S_PHASE_READY);
  ready.k3s.mutable_status()->set_version("v1.33.3+k3s1\n");
  ready.k3s.mutable_status()->set_ready(true);
  // A number without a name in the enum, as a newer server might send; the table prints it as 9.
  unknown.k3s.mutable_status()->set_phase(static_cast<cv::K3sPhase>(9));
  std::string a = AddMachine("a.sock", ready);
  std::string b = AddMachine("b.sock", unknown);
  std::string c = AddMachine("c.sock", none);
  // Listed out of order on purpose: the rows are expected as a, b, c.
  config_path_ = WriteClientConfig({c, a, b});
  SubprocessResult r = Nimbctl({"k3s", "status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string pad(a.size() - 4, ' ');
  // UNSPECIFIED, 11 characters, sets the width of PHASE, and v1.33.3+k3s1 that of VERSION, its
  // final newline dropped. An unset version leaves the cell blank.
  EXPECT_EQ(r.out, absl::StrCat("TARGET", pad, "PHASE        VERSION       READY  CONDITIONS\n", a,
                                "  READY        v1.33.3+k3s1  true   -\n", b,
                                "  9                          false  -\n", c,
                                "  UNSPECIFIED                false  -\n"));
}

TEST_F(FleetTest, ApplyConfigInvalidModeBeforeReadingFile) {
  // Mode and file are both wrong, so the message shows which is checked first. The capital A
  // matters, as mode names are case-sensitive.
  SubprocessResult r = Nimbctl({"apply-config", "--mode", "Auto", "-f", "/nonexistent"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "invalid apply mode \"Auto\": must be auto or staged\n");
}

TEST_F(FleetTest, ApplyConfigInvalidDocumentNeverConnects) {
  std::string a = AddMachine("a.sock", {});
  // A configuration that cannot be read: were it loaded before the document was checked, its error
  // would appear instead.
  config_path_ = dir_ + "/does-not-exist";
  SubprocessResult r = Nimbctl({"apply-config", "-e", a}, "kind: Wrong\n");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.err.ends_with("machine configuration is invalid\n")) << r.err;
  EXPECT_EQ(r.err.find("read client configuration"), std::string::npos);
  EXPECT_EQ(machines_["a.sock"]->calls(), 0);
  EXPECT_EQ(Nimbctl({"apply-config"}, "").err,
            "machine configuration is invalid: machine configuration is empty\n");
}

TEST_F(FleetTest, ApplyConfigSendsTheBytesReadUnchanged) {
  SubprocessResult gen = Nimbctl({"gen", "config", "--cluster", "alpha", "--name", "node-a",
                                  "--hostname", "node-a", "-o", dir_ + "/gen"});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  std::ifstream file(dir_ + "/gen/machine.yaml");
  std::string document((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Adds a comment and cuts the last character, so that a document parsed and written out again
  // would no longer match the bytes sent.
  document = "# operator's comment\n" + document.substr(0, document.size() - 1);

  CannedAnswers good;
  good.apply.set_reboot_required(true);
  good.apply.add_warnings("a");
  good.apply.add_warnings("b\tc");
  CannedAnswers bad;
  bad.failure = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "refused");
  std::string a = AddMachine("a.sock", good);
  std::string b = AddMachine("b.sock", bad);
  config_path_ = WriteClientConfig({a, b});
  // There is no -f, so the document arrives on standard input.
  SubprocessResult r = Nimbctl({"apply-config", "--mode", "staged", "--insecure"}, document);
  EXPECT_EQ(r.exit_code, 1);
  std::string pad(a.size() - 4, ' ');
  EXPECT_EQ(r.out, absl::StrCat("TARGET", pad, "APPLIED  REBOOT REQUIRED  WARNINGS\n", a,
                                "  true     true             [a b c]\n"));
  // The warning precedes the failure of b, whose refusal makes the status 1 although a has applied
  // the document.
  EXPECT_EQ(r.err, absl::StrCat("WARNING: --insecure does not authenticate the machine; use "
                                "--cert-fingerprint on untrusted networks\n",
                                b, ": InvalidArgument: refused\n", b,
                                ": rpc error: code = InvalidArgument desc = refused\n"));
  EXPECT_EQ(
      machines_["a.sock"]->LastRequest<mv::ApplyConfigurationRequest>("ApplyConfiguration").yaml(),
      document);
  EXPECT_EQ(
      machines_["a.sock"]->LastRequest<mv::ApplyConfigurationRequest>("ApplyConfiguration").mode(),
      mv::APPLY_MODE_STAGED);
}

TEST_F(FleetTest, LogsPrintsEntriesAndSkipsEmptyMessages) {
  CannedAnswers b;
  // Four shapes of message: text, no entry at all, an entry with empty data, and text that already
  // ends in a newline.
  dv::LogsResponse with_entry, without_entry, empty_data, with_newline;
  with_entry.mutable_entry()->set_data("first line");
  empty_data.mutable_entry();
  with_newline.mutable_entry()->set_data("ends\n");
  b.logs = {with_entry, without_entry, empty_data, with_newline};
  std::string a = AddMachine("a.sock", b);
  config_path_ = WriteClientConfig({a});
  SubprocessResult r = Nimbctl({"logs", "k3s", "--tail", "0"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The message without an entry prints nothing, while the empty entry prints a bare newline.
  // "ends\n" gets a second newline, since one is added whatever the data ends with.
  EXPECT_EQ(r.out, "first line\n\nends\n\n");
  dv::LogsRequest request = machines_["a.sock"]->LastRequest<dv::LogsRequest>("Logs");
  EXPECT_EQ(request.source(), dv::LOG_SOURCE_K3S);
  EXPECT_EQ(request.tail_lines(), 0u);
  EXPECT_FALSE(request.follow());
}

TEST_F(FleetTest, LogsStreamErrorAndLocalChecks) {
  CannedAnswers b;
  dv::LogsResponse line;
  line.mutable_entry()->set_data("before failure");
  b.logs = {line};
  // The stream delivers its line and then fails; the line must still be printed.
  b.failure = grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "kernel log not readable");
  std::string a = AddMachine("a.sock", b);
  config_path_ = WriteClientConfig({a});
  SubprocessResult r = Nimbctl({"logs", "dmesg"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "before failure\n");
  // Unlike the table commands, logs reports the error once and without the target in front.
  EXPECT_EQ(r.err, "rpc error: code = FailedPrecondition desc = kernel log not readable\n");

  EXPECT_EQ(Nimbctl({"logs", "Dmesg"}).err,
            "invalid log source \"Dmesg\": must be dmesg, k3s, or nimbd\n");
  EXPECT_EQ(Nimbctl({"logs", "dmesg", "k3s"}).err, "accepts 1 arg(s), received 2\n");
  // With no readable configuration, the error tells how far a run got: 10001 is refused before the
  // file is read, while 10000 passes the limit and fails on the file.
  config_path_ = dir_ + "/missing";
  EXPECT_EQ(Nimbctl({"logs", "dmesg", "--tail", "10001"}).err,
            "tail must not exceed 10000 lines\n");
  EXPECT_NE(Nimbctl({"logs", "dmesg", "--tail", "10000"}).err.find("read client configuration"),
            std::string::npos);
}

TEST_F(FleetTest, LogsFollowEndsAtDeadlineOrQuietlyOnInterrupt) {
  CannedAnswers b;
  dv::LogsResponse line;
  line.mutable_entry()->set_data("tail");
  b.logs = {line};
  // Keeps the stream open after its one line, so that the deadline or the signal is what ends the
  // run.
  b.hold_logs_open = true;
  std::string a = AddMachine("a.sock", b);
  config_path_ = WriteClientConfig({a});
  SubprocessResult timed_out = Nimbctl({"logs", "nimbd", "-f", "--timeout", "300ms"});
  EXPECT_EQ(timed_out.exit_code, 1);
  EXPECT_EQ(timed_out.out, "tail\n");
  EXPECT_EQ(timed_out.err, "rpc error: code = DeadlineExceeded desc = context deadline exceeded\n");

  SubprocessOptions options;
  options.env["NIMBCONFIG"] = config_path_;
  Subprocess following({NIMBCTL_PATH, "logs", "nimbd", "--follow"}, options);
  // Waits for the line before signalling, so that the interrupt meets a stream already being
  // followed and not a process still starting.
  ASSERT_TRUE(following.WaitForOutput("tail\n", absl::Seconds(20)));
  following.Signal(SIGINT);
  SubprocessResult interrupted = following.Wait();
  // Interrupting a followed log is the normal way to end it, hence status 0 and no message,
  // whereas the deadline above counts as a failure.
  EXPECT_EQ(interrupted.exit_code, 0) << interrupted.err;
  EXPECT_EQ(interrupted.err, "");
}

TEST_F(FleetTest, KubeconfigBytesUnchangedAndExactlyOneTarget) {
  CannedAnswers b;
  b.kubeconfig.set_kubeconfig("apiVersion: v1\nno final newline");
  CannedAnswers empty;
  std::string a = AddMachine("a.sock", b);
  std::string e = AddMachine("e.sock", empty);
  // The configuration lists a alone; the runs with -n below reach e without it being listed.
  config_path_ = WriteClientConfig({a});
  SubprocessResult r = Nimbctl({"kubeconfig"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "apiVersion: v1\nno final newline");

  std::string path = dir_ + "/kubeconfig";
  EXPECT_EQ(Nimbctl({"kubeconfig", "-o", path}).exit_code, 0);
  // The file must be readable and writable by its owner alone, mode 0600, since a kubeconfig
  // normally carries credentials.
  EXPECT_EQ((std::filesystem::status(path).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A second run must not overwrite the file it finds.
  SubprocessResult again = Nimbctl({"kubeconfig", "-o", path});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err,
            absl::StrCat("create generated file \"", path, "\": open ", path, ": file exists\n"));

  EXPECT_EQ(Nimbctl({"kubeconfig", "-n", a, "-n", e}).err,
            "kubeconfig requires exactly one target, got 2\n");
  // The call itself succeeds here; it is the empty document that is turned into an error.
  EXPECT_EQ(Nimbctl({"kubeconfig", "-n", e}).err, "server returned an empty kubeconfig\n");
}

TEST_F(FleetTest, InterruptCancelsInFlightAndReportsTheRest) {
  CannedAnswers slow;
  // Far longer than the test waits, so no call can finish before the signal.
  slow.delay = absl::Seconds(30);
  std::vector<std::string> targets;
  for (char c = 'a'; c <= 'f'; ++c)
    targets.push_back(AddMachine(std::string(1, c) + ".sock", slow));
  config_path_ = WriteClientConfig(targets);
  SubprocessOptions options;
  options.env["NIMBCONFIG"] = config_path_;
  Subprocess status({NIMBCTL_PATH, "status"}, options);
  // Six targets meet the default limit of four calls at once. Once d has been called, a to d hold
  // the four slots and e and f are waiting. The loop gives up after about 400 x 10 ms = 4 s.
  for (int i = 0; i < 400 && machines_["d.sock"]->calls() == 0; ++i)
    absl::SleepFor(absl::Milliseconds(10));
  status.Signal(SIGTERM);
  SubprocessResult r = status.Wait();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "TARGET  NODE  HOSTNAME  STAGE  READY  CONDITIONS\n");
  // The targets still waiting are reported as canceled too, not silently left out.
  for (const std::string& t : targets) {
    EXPECT_NE(r.err.find(t + ": Canceled: context canceled\n"), std::string::npos) << r.err;
  }
  // e was next in line, so a zero here shows that the signal kept waiting calls from starting.
  EXPECT_EQ(machines_["e.sock"]->calls(), 0);
}

}  // namespace
}  // namespace nimb::cli
