// support run as the real nimbctl against real servers over loopback TCP
// with mutual TLS: in-process fake machines whose every answer the test
// chooses, and a fleet of nimbd-sim with preloaded logs. The archive is
// read back with libarchive and listed with tar.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "cluster/v1alpha1/cluster.pb.h"
#include "diagnostics/v1alpha1/diagnostics.pb.h"
#include "google/protobuf/struct.pb.h"
#include "machine/v1alpha1/machine.pb.h"
#include "src/clientconfig/config.h"
#include "src/pki/certificates.h"
#include "src/testing/archives.h"
#include "src/testing/fake_machine.h"
#include "src/testing/machine_config.h"
#include "src/testing/nimbctl.h"
#include "src/testing/nimbd_sim.h"
#include "src/testing/output_lines.h"
#include "src/testing/output_values.h"
#include "src/testing/servers.h"
#include "src/testing/subprocess.h"
#include "src/testing/temp_dir.h"

namespace nimb::cli {
namespace {

namespace cv = cluster::v1alpha1;
namespace dv = diagnostics::v1alpha1;
namespace mv = machine::v1alpha1;
using google::protobuf::Value;
using testing::ArchivedFile;
using testing::FakeMachine;
using testing::Reply;
using testing::Subprocess;
using testing::SubprocessOptions;
using testing::SubprocessResult;

// The log cap is checked in this unit: 16 * kMiB is 16777216 bytes.
constexpr uint64_t kMiB = 1 << 20;
// The nine files each machine's folder holds when nothing failed. Tests build the expected member
// names and the member count from this list, so a new item in the archive has to be added here
// too. The JSON names and the log names also appear literally in the tests below.
const std::vector<std::string> kItemFiles = {"version.json",   "status.json",     "metrics.json",
                                             "network.json",   "k3s-status.json", "config.yaml",
                                             "logs/nimbd.log", "logs/k3s.log",    "logs/dmesg.log"};

// The same text serves as the endpoint in the client configuration, the folder name in the archive
// and the "target" value in summary.json, so tests can look a machine up in all three with it.
std::string Target(int port) { return absl::StrCat("127.0.0.1:", port); }

// The member `key` of a JSON object, or of each object along `path`.
const Value& At(const Value& value, const std::vector<std::string>& path) {
  // A pointer rather than a reference, because it has to move down one level per key.
  const Value* at = &value;
  for (const std::string& key : path) {
    auto found = at->struct_value().fields().find(key);
    if (found == at->struct_value().fields().end()) {
      // A missing member fails the test but does not stop it. The caller gets an empty Value,
      // whose getters return defaults, so further lookups on it fail in the same way. A value that
      // is no object ends here too, since its struct_value() has no fields. The static keeps the
      // returned reference valid after the call.
      ADD_FAILURE() << "no member " << key;
      static const Value kNone;
      return kNone;
    }
    at = &found->second;
  }
  return *at;
}

// The summary's entry for `target`.
const Value& TargetSummary(const Value& summary, const std::string& target) {
  for (const Value& entry : At(summary, {"targets"}).list_value().values()) {
    if (At(entry, {"target"}).string_value() == target) return entry;
  }
  // As in At, the test goes on with an empty Value, so one missing target shows up as further "no
  // member" failures in the checks that follow.
  ADD_FAILURE() << "no summary for " << target;
  static const Value kNone;
  return kNone;
}

// Gives the word that the fake machine puts into its log lines. Any source other than the first
// two counts as dmesg.
std::string LogName(dv::LogSource source) {
  switch (source) {
    case dv::LOG_SOURCE_NIMBD:
      return "nimbd";
    case dv::LOG_SOURCE_K3S:
      return "k3s";
    default:
      return "dmesg";
  }
}

// Each test gets its own CA, certificates and directories. A test starts its machines first, since
// their ports are known only then, passes the ports to UseTargets, and runs nimbctl last. The
// output directory starts empty, so a test can assert exactly what a run left behind.
class SupportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const absl::Time now = absl::Now();
    ca_ = *pki::GenerateIssuingCA("support test CA", now);
    client_ =
        *pki::GenerateClientCertificate(ca_.cert_pem, ca_.key_pem, "admin", {"nimb:admins"}, now);
    server_ = *pki::IssueServerCertificate(ca_.cert_pem, ca_.key_pem, "machine", {"localhost"},
                                           {"127.0.0.1"}, now);
    // The directory is the child's working directory, so it has to exist before any nimbctl
    // starts.
    ASSERT_EQ(::mkdir(out_.c_str(), 0700), 0);
  }

  // A machine that answers everything: its host name in its status, a
  // configuration with its secrets in the clear, and two lines per log.
  std::unique_ptr<FakeMachine> StartMachine(const std::string& hostname) {
    // Port 0 lets the system pick a free port, so several machines can run side by side. Tests
    // read the chosen one from port().
    auto machine = std::make_unique<FakeMachine>(
        std::vector<std::string>{"127.0.0.1:0"},
        testing::TlsServerCredentials(server_.chain_pem, server_.key_pem, ca_.cert_pem));
    mv::GetVersionResponse version;
    version.mutable_version()->set_version("v9.9.9");
    version.mutable_version()->set_revision("abc");
    mv::GetStatusResponse status;
    status.mutable_status()->set_hostname(hostname);
    status.mutable_status()->set_ready(true);
    mv::GetMetricsResponse metrics;
    metrics.mutable_metrics()->mutable_memory()->set_total_bytes(1000);
    mv::GetNetworkStatusResponse network;
    network.mutable_status()->add_dns_servers("10.0.0.1");
    cv::GetK3sStatusResponse k3s;
    k3s.mutable_status()->set_version("v1.33.3+k3s1");
    mv::GetConfigurationResponse config;
    config.set_yaml(testing::GeneratedConfigYaml());
    // A test can call On again for one of these methods to replace its answer, and does so before
    // it starts nimbctl.
    machine->On("GetVersion", Reply::Of(version))
        .On("GetStatus", Reply::Of(status))
        .On("GetMetrics", Reply::Of(metrics))
        .On("GetNetworkStatus", Reply::Of(network))
        .On("GetK3sStatus", Reply::Of(k3s))
        .On("GetConfiguration", Reply::Of(config))
        .On("Logs", [hostname](testing::Call& call) {
          // One handler serves all three logs and names the requested source in each line, so a
          // log stored under the wrong file name would be noticed. The host name is captured by
          // value because the handler outlives this function.
          dv::LogsRequest request;
          request.ParseFromString(call.request());
          for (const char* line : {"one", "two"}) {
            dv::LogsResponse response;
            // The entry carries no line break. The files are expected to have one after each
            // entry, so nimbctl has to add it.
            response.mutable_entry()->set_data(
                absl::StrCat(hostname, " ", LogName(request.source()), " ", line));
            // A failed write means the client has stopped listening, so the stream ends here.
            if (!call.Write(response)) return grpc::Status::CANCELLED;
          }
          return grpc::Status::OK;
        });
    return machine;
  }

  // Replaces the client configuration that Options points nimbctl to. The checks on the archive
  // expect its context to be called "fleet", which is also the top folder there.
  void UseTargets(const std::vector<std::string>& targets) {
    testing::WriteMutualTlsClientConfig(config_path_, targets, ca_.cert_pem, client_.chain_pem,
                                        client_.key_pem);
  }

  // HOME lies inside the temporary directory, so lookups below it stay within the test. With out_
  // as the working directory, a relative -o path and the default destination both end up where the
  // tests look for leftovers.
  SubprocessOptions Options() const {
    SubprocessOptions options;
    options.env["NIMBCONFIG"] = config_path_;
    options.env["HOME"] = dir_.path();
    options.working_directory = out_;
    return options;
  }

  // Blocks until nimbctl has exited. A test that must act during the run starts a Subprocess with
  // the same Options instead.
  SubprocessResult Nimbctl(std::vector<std::string> args) {
    return testing::RunNimbctl(std::move(args), Options());
  }

  std::string Archive() const { return out_ + "/bundle.tar.gz"; }

  // Declared before the two paths because members are initialised in declaration order and both
  // paths are built from it.
  testing::TempDir dir_{"nimbctl-support"};
  const std::string config_path_ = dir_.Path("nimbconfig");
  const std::string out_ = dir_.Path("out");
  pki::CertificateAuthority ca_;
  pki::IssuedCertificate client_;
  pki::IssuedCertificate server_;
};

TEST_F(SupportTest, ArchiveHoldsEveryItemOfEveryMachineAsItsCommandShowsIt) {
  std::unique_ptr<FakeMachine> a = StartMachine("node-a"), b = StartMachine("node-b");
  const std::vector<std::string> targets = {Target(a->port()), Target(b->port())};
  UseTargets(targets);

  SubprocessResult r = Nimbctl({"support", "-o", Archive()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, Archive() + "\n");
  // Exactly one entry also shows that no temporary file was left next to the archive.
  EXPECT_EQ(testing::DirectoryEntries(out_), std::set<std::string>{"bundle.tar.gz"});
  struct stat written;
  ASSERT_EQ(::stat(Archive().c_str(), &written), 0);
  // The mask drops the file type and keeps the permission bits along with setuid, setgid and
  // sticky. The result has to be owner read and write, with nothing else set.
  EXPECT_EQ(written.st_mode & 07777, 0600);

  std::map<std::string, ArchivedFile> files = testing::ReadArchive(Archive());
  // With two machines this comes to 1 + 2 * 9 = 19 names. Comparing whole sets catches unexpected
  // members as well as missing ones.
  std::set<std::string> expected = {"summary.json"};
  for (const std::string& target : targets) {
    for (const std::string& file : kItemFiles) expected.insert("fleet/" + target + "/" + file);
  }
  EXPECT_EQ(testing::Names(files), expected);
  // The second listing comes from tar, so the archive has to be readable by more than the library
  // used above.
  EXPECT_EQ(testing::TarListing(Archive()), expected);

  const std::string secret = testing::GeneratedConfig().security.api.cluster_token;
  // An empty string is found in any text, so with an empty token the checks for leaked secrets
  // below would fail for every file.
  ASSERT_FALSE(secret.empty());
  for (const std::string& target : targets) {
    const std::string folder = "fleet/" + target + "/";
    // Each answer is what -o json of its command prints for that machine.
    const struct {
      std::string file;
      std::vector<std::string> command;
    } documents[] = {{"version.json", {"version", "--remote"}},
                     {"status.json", {"status"}},
                     {"metrics.json", {"metrics"}},
                     {"network.json", {"network"}},
                     {"k3s-status.json", {"k3s", "status"}}};
    for (const auto& document : documents) {
      std::vector<std::string> args = {"-e", target};
      args.insert(args.end(), document.command.begin(), document.command.end());
      args.insert(args.end(), {"-o", "json"});
      SubprocessResult shown = Nimbctl(args);
      ASSERT_EQ(shown.exit_code, 0) << shown.err;
      // Compared byte for byte, so layout and the final line break have to match too. This works
      // because the fake machines give the same answer on every call.
      EXPECT_EQ(files[folder + document.file].content, shown.out) << document.file;
    }
    // The machines differ in their host name alone, so this is what would reveal answers filed
    // under the wrong target.
    const std::string hostname = target == targets[0] ? "node-a" : "node-b";
    EXPECT_EQ(files[folder + "logs/nimbd.log"].content,
              absl::StrCat(hostname, " nimbd one\n", hostname, " nimbd two\n"));
    EXPECT_EQ(files[folder + "logs/dmesg.log"].content,
              absl::StrCat(hostname, " dmesg one\n", hostname, " dmesg two\n"));
    const std::string& config = files[folder + "config.yaml"].content;
    // The key stays in the file and just its value is replaced, so a reader can still see that a
    // token was set.
    EXPECT_TRUE(absl::StrContains(config, "clusterToken: REDACTED")) << config;
  }
  // The machines sent their secrets in the clear; none reached the archive.
  for (const auto& [name, file] : files) {
    EXPECT_FALSE(absl::StrContains(file.content, secret)) << name;
    EXPECT_EQ(file.perm, 0600) << name;
  }

  Expected<Value> summary = testing::LoadJson(files["summary.json"].content);
  ASSERT_TRUE(summary) << summary.error().message();
  // regex_match has to cover the whole string: UTC, whole seconds, no fraction, as in
  // 2001-02-03T04:05:06Z.
  EXPECT_TRUE(std::regex_match(At(*summary, {"time"}).string_value(),
                               std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")));
  EXPECT_EQ(At(*summary, {"selection", "contexts"}).list_value().values(0).string_value(), "fleet");
  // No --tail was given, so this is the default. It equals the largest value accepted, as 10001 is
  // refused in a later test.
  EXPECT_EQ(At(*summary, {"selection", "tail"}).number_value(), 10000);
  EXPECT_EQ(At(*summary, {"targets"}).list_value().values_size(), 2);
  for (const std::string& target : targets) {
    const Value& entry = TargetSummary(*summary, target);
    EXPECT_EQ(At(entry, {"context"}).string_value(), "fleet");
    EXPECT_EQ(At(entry, {"folder"}).string_value(), "fleet/" + target);
    const Value& items = At(entry, {"items"});
    EXPECT_EQ(items.struct_value().fields_size(), 9);
    for (const auto& [name, item] : items.struct_value().fields()) {
      const std::string file = At(item, {"file"}).string_value();
      // The recorded path starts at the archive's root, so it can be used as a key directly. A
      // path that is not in the archive yields an empty file here, and a nonzero recorded size
      // then fails to match.
      EXPECT_EQ(At(item, {"size"}).number_value(), files[file].content.size()) << name;
    }
    // Item keys are the file names without their extension. "logs/nimbd" is a single key with a
    // slash in it, not two steps of the path.
    EXPECT_FALSE(At(items, {"logs/nimbd", "truncated"}).bool_value());
  }
}

TEST_F(SupportTest, FailedMachinesAndItemsAreReportedAndTheRestIsStillArchived) {
  std::unique_ptr<FakeMachine> good = StartMachine("good"), partial = StartMachine("partial");
  partial->On("GetK3sStatus", Reply::Failure(grpc::StatusCode::PERMISSION_DENIED, "denied"));
  // Listening and closing at once yields a port number on which nothing answers, so connections to
  // it fail.
  int dead_port = 0;
  ::close(testing::ListenOnLoopback("dead machine", dead_port));
  const std::string dead = Target(dead_port);
  UseTargets({Target(good->port()), Target(partial->port()), dead});

  // The timeout keeps the wait for the dead machine short.
  SubprocessResult r = Nimbctl({"support", "-o", Archive(), "--timeout", "5s"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, Archive() + "\n");
  EXPECT_EQ(testing::FailureLine(r.err, Target(good->port())), "");
  // Just the start is compared, because the rest of the message is the transport's own text.
  EXPECT_TRUE(absl::StartsWith(testing::FailureLine(r.err, dead), dead + ": Unavailable: "))
      << r.err;
  // Each failure once, its code said once; the final line counts them.
  EXPECT_EQ(testing::FailureLine(r.err, Target(partial->port())),
            Target(partial->port()) + ": PermissionDenied: k3s-status: denied")
      << r.err;
  std::vector<std::string> lines = absl::StrSplit(r.err, '\n', absl::SkipEmpty());
  // One line for the dead machine, one for the refused item and the closing count. The dead
  // machine counts as a single failure although none of its nine items was collected, hence "2
  // failures on 2 of 3 machines".
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines.back(),
            "2 failures on 2 of 3 machines; summary.json in " + Archive() + " holds each in full");

  std::map<std::string, ArchivedFile> files = testing::ReadArchive(Archive());
  const std::string partial_folder = "fleet/" + Target(partial->port()) + "/";
  // A failed item has no file at all rather than an empty one, while its neighbours on the same
  // machine are kept.
  EXPECT_EQ(files.count(partial_folder + "k3s-status.json"), 0u);
  EXPECT_EQ(files.count(partial_folder + "status.json"), 1u);
  EXPECT_EQ(files.count("fleet/" + Target(good->port()) + "/k3s-status.json"), 1u);
  for (const auto& [name, file] : files) EXPECT_FALSE(absl::StrContains(name, dead)) << name;

  Expected<Value> summary = testing::LoadJson(files["summary.json"].content);
  ASSERT_TRUE(summary) << summary.error().message();
  // A machine that could not be reached has its error directly on the target's entry. A machine
  // that answered has errors on the single items instead.
  EXPECT_EQ(At(TargetSummary(*summary, dead), {"error", "code"}).string_value(), "Unavailable");
  const Value& denied =
      At(TargetSummary(*summary, Target(partial->port())), {"items", "k3s-status", "error"});
  EXPECT_EQ(At(denied, {"code"}).string_value(), "PermissionDenied");
  // The summary stores code and message apart and without the item's name, which the line on
  // standard error puts in front.
  EXPECT_EQ(At(denied, {"message"}).string_value(), "denied");
}

// A machine that goes away during the run fails every item left: one line
// says so, where summary.json keeps each item's failure.
TEST_F(SupportTest, AMachineThatGoesAwayGetsOneLine) {
  std::unique_ptr<FakeMachine> leaving = StartMachine("leaving");
  // GetVersion is left out, so the machine answers its first item and then goes away. That makes
  // status the first item to fail.
  for (const char* method : {"GetStatus", "GetMetrics", "GetNetworkStatus", "GetK3sStatus",
                             "GetConfiguration", "Logs"}) {
    leaving->On(method, Reply::Failure(grpc::StatusCode::UNAVAILABLE, "Socket closed"));
  }
  UseTargets({Target(leaving->port())});

  SubprocessResult r = Nimbctl({"support", "-o", Archive(), "--timeout", "5s"});
  EXPECT_EQ(r.exit_code, 1);
  // Eight of the nine items fail, the three logs included, but they are reported and counted as
  // one failure, named after the first.
  EXPECT_EQ(r.err, Target(leaving->port()) +
                       ": Unavailable: stopped answering at status: Socket closed\n"
                       "1 failure on 1 of 1 machine; summary.json in " +
                       Archive() + " holds each in full\n");
  std::map<std::string, ArchivedFile> files = testing::ReadArchive(Archive());
  Expected<Value> summary = testing::LoadJson(files["summary.json"].content);
  ASSERT_TRUE(summary) << summary.error().message();
  const Value& items = At(TargetSummary(*summary, Target(leaving->port())), {"items"});
  // This item comes after the one named on the line, which shows that later failures are still
  // recorded one by one.
  EXPECT_EQ(At(items, {"k3s-status", "error", "code"}).string_value(), "Unavailable");
}

TEST_F(SupportTest, EndlessLogIsCutAtTheCapAndMarkedTruncated) {
  std::unique_ptr<FakeMachine> machine = StartMachine("endless");
  // With its line break an entry takes 1000001 bytes. The cap of 16777216 bytes holds 16 of them,
  // 16000016 bytes, and the first 777200 bytes of the 17th.
  const std::string entry(1000000, 'x');
  machine->On("Logs", [&entry](testing::Call& call) {
    dv::LogsRequest request;
    request.ParseFromString(call.request());
    // Bounded all the same: more than twice the cap.
    for (int i = 0; i < 40; ++i) {
      dv::LogsResponse response;
      response.mutable_entry()->set_data(request.source() == dv::LOG_SOURCE_NIMBD ? entry : "k");
      if (!call.Write(response)) return grpc::Status::CANCELLED;
      // The other logs end after one short entry, so the same run also shows that the cap on one
      // log leaves the others whole.
      if (request.source() != dv::LOG_SOURCE_NIMBD) break;
    }
    return grpc::Status::OK;
  });
  UseTargets({Target(machine->port())});

  SubprocessResult r = Nimbctl({"support", "-o", Archive()});
  // Cutting a log is not a failure, so the exit code stays 0 and the summary's flag reports it.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, ArchivedFile> files = testing::ReadArchive(Archive());
  const std::string folder = "fleet/" + Target(machine->port()) + "/";
  const std::string& log = files[folder + "logs/nimbd.log"].content;
  // The cut falls exactly at the cap, in the middle of a line.
  EXPECT_EQ(log.size(), 16 * kMiB);
  EXPECT_EQ(log.substr(0, entry.size() + 1), entry + "\n");
  EXPECT_EQ(files[folder + "logs/k3s.log"].content, "k\n");

  Expected<Value> summary = testing::LoadJson(files["summary.json"].content);
  ASSERT_TRUE(summary) << summary.error().message();
  const Value& items = At(TargetSummary(*summary, Target(machine->port())), {"items"});
  EXPECT_TRUE(At(items, {"logs/nimbd", "truncated"}).bool_value());
  EXPECT_EQ(At(items, {"logs/nimbd", "size"}).number_value(), 16 * kMiB);
  EXPECT_FALSE(At(items, {"logs/k3s", "truncated"}).bool_value());
}

TEST_F(SupportTest, InterruptLeavesNeitherArchiveNorTemporaryFile) {
  std::unique_ptr<FakeMachine> quick = StartMachine("quick"), stuck = StartMachine("stuck");
  // Keeps the run from finishing, so the signal is certain to arrive while it is in progress.
  stuck->On("Logs", Reply{.hang = true});
  UseTargets({Target(quick->port()), Target(stuck->port())});

  // Started directly because Nimbctl would wait for the exit. Without -o the archive goes to the
  // working directory, which is why out_ is watched.
  Subprocess run({NIMBCTL_PATH, "support"}, Options());
  // Six answers, then the first log, which never ends.
  ASSERT_TRUE(stuck->WaitForCalls(7));
  // Meanwhile the archive is being written under its temporary name.
  EXPECT_EQ(testing::DirectoryEntries(out_).size(), 1u);
  run.Signal(SIGINT);
  SubprocessResult r = run.Wait();
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // The path is printed just for a finished archive, so an interrupted run prints none.
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(testing::DirectoryEntries(out_).empty());
}

TEST_F(SupportTest, BadDestinationIsRefusedBeforeAnyMachineIsAsked) {
  std::unique_ptr<FakeMachine> machine = StartMachine("node-a");
  UseTargets({Target(machine->port())});
  testing::WriteFileText(out_ + "/existing.tar.gz", "keep me");
  ASSERT_EQ(::mkdir((out_ + "/folder").c_str(), 0700), 0);
  // The paths are relative to out_, the child's working directory, and messages repeat them as
  // given. The cases are an existing file, a directory, a missing parent and a parent that is a
  // regular file.
  const struct {
    std::string output;
    std::string reason;
  } cases[] = {
      {"existing.tar.gz", "open existing.tar.gz: file exists"},
      {"folder", "open folder: is a directory"},
      {"missing/bundle.tar.gz", "create a file in missing: no such file or directory"},
      {"existing.tar.gz/bundle.tar.gz", "open existing.tar.gz/bundle.tar.gz: not a directory"},
  };
  for (const auto& c : cases) {
    SubprocessResult r = Nimbctl({"support", "-o", c.output});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, absl::StrCat("create support archive \"", c.output, "\": ", c.reason, "\n"));
  }
  // One above the limit of 10000. There is no -o here, so the listing below also shows that no
  // archive was begun under a default name.
  SubprocessResult tail = Nimbctl({"support", "--tail", "10001"});
  EXPECT_EQ(tail.exit_code, 1);
  EXPECT_EQ(tail.err, "tail must not exceed 10000 lines\n");
  EXPECT_EQ(machine->calls(), 0);
  // Just what the test itself created is left, with no temporary files from the refused runs.
  EXPECT_EQ(testing::DirectoryEntries(out_), (std::set<std::string>{"existing.tar.gz", "folder"}));
  EXPECT_EQ(testing::ReadFileText(out_ + "/existing.tar.gz"), "keep me");
}

// A fleet of two nimbd-sim machines in one process, each log preloaded with
// 30 lines, collected with --tail 20 while standard error is a terminal.
TEST(SupportFleetTest, NimbdSimFleetWithPreloadedLogs) {
  testing::TempDir dir("nimbctl-support-fleet");
  const std::string cluster = dir.Path("alpha");
  testing::GenerateAlphaCluster(cluster);
  // Two --listen options make two machines, each on a port the system picks. The latency stretches
  // the run so that the progress line has time to appear.
  testing::NimbdSim daemon(
      {.machine_config = cluster + "/machine.yaml",
       .args = {"--fleet", "--listen", "127.0.0.1:0", "--listen", "127.0.0.1:0",
                "--preload-log-lines", "30", "--latency", "200ms"}});
  ASSERT_TRUE(daemon.ready());
  const std::vector<std::string> targets = daemon.addresses();
  ASSERT_EQ(targets.size(), 2u) << daemon.process().output();
  Expected<clientconfig::Config> config =
      clientconfig::Load(testing::ReadFileText(cluster + "/nimbconfig"));
  ASSERT_TRUE(config) << config.error().message();
  // The generated configuration cannot know the ports picked at start, so the daemon's real
  // addresses replace its endpoints. Its certificates and the context name "alpha", the top folder
  // in the archive, are kept.
  config->contexts.at("alpha").endpoints = targets;
  Expected<std::string> config_text = clientconfig::Marshal(*config);
  ASSERT_TRUE(config_text) << config_text.error().message();
  testing::WriteFileText(dir.Path("nimbconfig"), *config_text);

  SubprocessOptions options;
  options.env["NIMBCONFIG"] = dir.Path("nimbconfig");
  options.env["HOME"] = dir.path();
  // The progress line needs a terminal. It also means that standard error is not empty here even
  // though the run succeeds.
  options.stderr_terminal = true;
  const std::string archive = dir.Path("fleet.tar.gz");
  SubprocessResult r =
      testing::RunNimbctl({"support", "--tail", "20", "-o", archive}, std::move(options));
  daemon.Stop();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, archive + "\n");
  // The progress line, drawn once the run took a second.
  EXPECT_TRUE(std::regex_search(r.err, std::regex("support: [0-2]/2 machines \u00b7 0 MiB")))
      << r.err;

  std::smatch token;
  // The match results point into this string, so it has to stay alive and unchanged until the last
  // use of token.
  const std::string machine_yaml = testing::ReadFileText(cluster + "/machine.yaml");
  ASSERT_TRUE(std::regex_search(machine_yaml, token, std::regex("clusterToken: (\\S+)")));
  std::map<std::string, ArchivedFile> files = testing::ReadArchive(archive);
  EXPECT_EQ(files.size(), 1 + 2 * kItemFiles.size());
  for (const std::string& target : targets) {
    const std::string folder = "alpha/" + target + "/";
    for (const char* log : {"logs/nimbd.log", "logs/k3s.log", "logs/dmesg.log"}) {
      const std::string& text = files[folder + log].content;
      // 20 of the 30 preloaded lines, as asked for with --tail.
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 20) << log << ":\n" << text;
    }
    // The tail has to be the newest part: entries 11 to 30, not 1 to 20.
    EXPECT_TRUE(
        absl::StrContains(files[folder + "logs/dmesg.log"].content, "preloaded entry 30 of 30"));
    EXPECT_FALSE(absl::StrContains(files[folder + "config.yaml"].content, token[1].str()));
  }
}

}  // namespace
}  // namespace nimb::cli
