// nimbctl against machines that misbehave: servers that never finish a
// handshake or never answer, connections cut in the middle of a call or a
// log stream, answers too large or not decodable, floods of log entries and
// every kind of certificate the client must refuse. The real binary runs
// against real servers over loopback TCP with real TLS; each misbehaving
// machine must fail on its own line while a well-behaved one beside it is
// served as usual.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "src/pki/certificates.h"
#include "src/pki/spki_fingerprint.h"
#include "src/testing/fake_machine.h"
#include "src/testing/misbehaving_servers.h"
#include "src/testing/nimbctl.h"
#include "src/testing/output_lines.h"
#include "src/testing/servers.h"
#include "src/testing/subprocess.h"
#include "src/testing/temp_dir.h"

namespace nimb::cli {
namespace {

using testing::RunSubprocess;
using testing::Subprocess;
using testing::SubprocessOptions;
using testing::SubprocessResult;

using testing::FailureLine;
using testing::FakeMachine;
using testing::HandshakeOnlyContext;
using testing::HoldSilently;
using testing::LogLine;
using testing::LogMessage;
using testing::LoopbackServer;
using testing::NamedMachine;
using testing::Pace;
using testing::ProxyTo;
using testing::ServeLogs;
using testing::ServeRaw;
using testing::SslCtxPtr;
using testing::StallAfterHandshake;
using testing::StartNamedMachine;
using testing::StatusWithInvalidUtf8;
using testing::Tls12OnlyServer;
using testing::TlsServerCredentials;

constexpr char kLoopback[] = "127.0.0.1";
// AddressSanitizer holds freed memory back on purpose, so that memory sizes
// say nothing about the program in such a build.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
// What a target reports when its answer does not decode.
constexpr char kDecodeFailure[] = "failed to decode the received message";

std::string Target(int port) { return absl::StrCat(kLoopback, ":", port); }

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    now_ = absl::Now();
    ca_ = *pki::GenerateIssuingCA("hostile test CA", now_);
    client_ =
        *pki::GenerateClientCertificate(ca_.cert_pem, ca_.key_pem, "admin", {"nimb:admins"}, now_);
    server_identity_ = ServerIdentity(ca_, now_);
    good_ = StartNamedMachine({Target(0)}, MutualTls(), {.hostname = "good"});
  }

  static pki::IssuedCertificate ServerIdentity(const pki::CertificateAuthority& ca,
                                               absl::Time now) {
    return *pki::IssueServerCertificate(ca.cert_pem, ca.key_pem, "machine", {"localhost"},
                                        {kLoopback}, now);
  }

  // What a machine of this fleet serves with: its certificate from the
  // fleet's CA, and client certificates required from that CA.
  std::shared_ptr<grpc::ServerCredentials> MutualTls() const {
    return TlsServerCredentials(server_identity_.chain_pem, server_identity_.key_pem, ca_.cert_pem);
  }

  // Points NIMBCONFIG at a client configuration for `targets` with the
  // fleet's credentials.
  void UseTargets(const std::vector<std::string>& targets) {
    config_path_ = dir_ + "/nimbconfig";
    testing::WriteMutualTlsClientConfig(config_path_, targets, ca_.cert_pem, client_.chain_pem,
                                        client_.key_pem);
  }

  SubprocessOptions Options() const {
    SubprocessOptions options;
    options.env["NIMBCONFIG"] = config_path_;
    options.env["HOME"] = dir_;
    return options;
  }

  SubprocessResult Nimbctl(std::vector<std::string> args) {
    return testing::RunNimbctl(std::move(args), Options());
  }

  // The good machine's row is in the table and nothing else went wrong
  // for it.
  void ExpectGoodServed(const SubprocessResult& r) {
    std::string good = Target(good_->port());
    EXPECT_NE(r.out.find("\n" + good + "  "), std::string::npos) << r.out;
    EXPECT_EQ(FailureLine(r.err, good), "") << r.err;
  }

  testing::TempDir temp_{"nimbctl-hostile"};
  const std::string dir_ = temp_.path();
  std::string config_path_;
  absl::Time now_;
  pki::CertificateAuthority ca_;
  pki::IssuedCertificate client_;
  pki::IssuedCertificate server_identity_;
  std::unique_ptr<FakeMachine> good_;
};

TEST_F(HostileTest, UnansweredHandshakeAndStallEndAtTheDeadline) {
  LoopbackServer silent(HoldSilently);
  SslCtxPtr context = HandshakeOnlyContext(server_identity_);
  LoopbackServer stalling(StallAfterHandshake(context.get()));
  std::string silent_target = Target(silent.port());
  std::string stalling_target = Target(stalling.port());
  UseTargets({silent_target, stalling_target, Target(good_->port())});

  absl::Time start = absl::Now();
  SubprocessResult r = Nimbctl({"status", "--timeout", "1s"});
  absl::Duration elapsed = absl::Now() - start;
  EXPECT_EQ(r.exit_code, 1);
  ExpectGoodServed(r);
  for (const std::string& target : {silent_target, stalling_target}) {
    EXPECT_EQ(FailureLine(r.err, target), target + ": DeadlineExceeded: context deadline exceeded")
        << r.err;
  }
  // Both end at their one-second deadline, not at some later time-out of
  // their own (generous bound for a loaded machine).
  EXPECT_LT(elapsed, absl::Seconds(15));
}

TEST_F(HostileTest, ConnectionResetMidCallFailsThatTargetOnly) {
  std::unique_ptr<FakeMachine> slow =
      StartNamedMachine({Target(0)}, MutualTls(), NamedMachine{.hang = true});
  LoopbackServer proxy(ProxyTo(slow->port()));
  std::string cut = Target(proxy.port());
  UseTargets({cut, Target(good_->port())});

  Subprocess nimbctl({NIMBCTL_PATH, "status", "--timeout", "30s"}, Options());
  ASSERT_TRUE(slow->WaitForCalls(1));
  proxy.ResetConnections();
  SubprocessResult r = nimbctl.Wait();
  EXPECT_EQ(r.exit_code, 1);
  ExpectGoodServed(r);
  EXPECT_TRUE(absl::StartsWith(FailureLine(r.err, cut), cut + ": Unavailable: ")) << r.err;
}

TEST_F(HostileTest, LogStreamCutAbruptlyKeepsTheLinesReceived) {
  std::unique_ptr<FakeMachine> logs = ServeLogs(MutualTls(), 10, 20, Pace::kHeld);
  LoopbackServer proxy(ProxyTo(logs->port()));
  UseTargets({Target(proxy.port())});

  Subprocess nimbctl({NIMBCTL_PATH, "logs", "dmesg", "--follow"}, Options());
  std::string last = LogLine(9, 20) + "\n";
  ASSERT_TRUE(nimbctl.WaitForOutput(last, absl::Seconds(30)));
  proxy.ResetConnections();
  SubprocessResult r = nimbctl.Wait();
  EXPECT_EQ(r.exit_code, 1);
  std::string expected;
  for (int i = 0; i < 10; ++i) expected += LogLine(i, 20) + "\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_TRUE(absl::StartsWith(r.err, "rpc error: code = Unavailable desc = ")) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST_F(HostileTest, InterruptBeforeTheLogStreamOpensFailsTheCommand) {
  std::atomic<bool> connected{false};
  LoopbackServer silent([&connected](int connection, LoopbackServer& server) {
    connected = true;
    HoldSilently(connection, server);
  });
  UseTargets({Target(silent.port())});

  Subprocess nimbctl({NIMBCTL_PATH, "logs", "nimbd", "--follow"}, Options());
  absl::Time give_up = absl::Now() + absl::Seconds(20);
  while (!connected && absl::Now() < give_up) absl::SleepFor(absl::Milliseconds(10));
  ASSERT_TRUE(connected);
  nimbctl.Signal(SIGINT);
  SubprocessResult r = nimbctl.Wait();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "rpc error: code = Canceled desc = context canceled\n");
}

TEST_F(HostileTest, OversizedAnswerIsResourceExhaustedForThatTarget) {
  std::unique_ptr<FakeMachine> huge = StartNamedMachine(
      {Target(0)}, MutualTls(), NamedMachine{.hostname = std::string(5 << 20, 'x')});
  std::string target = Target(huge->port());
  UseTargets({target, Target(good_->port())});
  SubprocessResult r = Nimbctl({"status"});
  EXPECT_EQ(r.exit_code, 1);
  ExpectGoodServed(r);
  EXPECT_TRUE(absl::StartsWith(FailureLine(r.err, target), target + ": ResourceExhausted: "))
      << r.err;
}

TEST_F(HostileTest, InvalidUtf8InTextFieldFailsDecodingForThatTarget) {
  std::unique_ptr<FakeMachine> garbled = ServeRaw(MutualTls(), {StatusWithInvalidUtf8()});
  std::string target = Target(garbled->port());
  UseTargets({target, Target(good_->port())});
  SubprocessResult r = Nimbctl({"status"});
  EXPECT_EQ(r.exit_code, 1);
  ExpectGoodServed(r);
  // The failure line and the final error, nothing from the libraries.
  EXPECT_EQ(r.err, absl::StrCat(target, ": Internal: ", kDecodeFailure, "\n", target,
                                ": rpc error: code = Internal desc = ", kDecodeFailure, "\n"));
}

TEST_F(HostileTest, UndecodableLogEntryFailsTheStream) {
  // An entry that claims five bytes and brings one, as the last message of
  // a stream that then ends normally, and with more entries after it.
  const std::string garbage = "\x0a\x05\x12";
  for (const std::vector<std::string>& stream :
       {std::vector<std::string>{LogMessage("first"), garbage},
        std::vector<std::string>{LogMessage("first"), garbage, LogMessage("never")}}) {
    std::unique_ptr<FakeMachine> garbled = ServeRaw(MutualTls(), stream);
    UseTargets({Target(garbled->port())});
    SubprocessResult r = Nimbctl({"logs", "nimbd"});
    EXPECT_EQ(r.exit_code, 1) << stream.size();
    EXPECT_EQ(r.out, "first\n");
    EXPECT_EQ(r.err, absl::StrCat("rpc error: code = Internal desc = ", kDecodeFailure, "\n"));
  }
}

TEST_F(HostileTest, FloodOfLogEntriesPrintedCompletelyInFlatMemory) {
  constexpr size_t kWidth = 1000;
  // The largest resident size of any nimbctl run so far, in KiB.
  auto peak = [] {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
  };
  auto logs = [&](int entries, Pace pace) {
    std::unique_ptr<FakeMachine> server = ServeLogs(MutualTls(), entries, kWidth, pace);
    UseTargets({Target(server->port())});
    // The deadline is not what this checks: under the sanitizers on a busy
    // machine 100 MB take close to the default 30 s.
    SubprocessResult r = Nimbctl({"--timeout", "5m", "logs", "k3s"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.size(), entries * (kWidth + 1));
    for (int i : {0, entries / 2, entries - 1}) {
      EXPECT_EQ(r.out.substr(i * (kWidth + 1), kWidth + 1), LogLine(i, kWidth) + "\n");
    }
  };

  // Entry-by-entry printing: ten times the entries (90 MB more) cost no
  // more memory, paced or sent as fast as possible: gRPC may buffer ahead of
  // the printing only as far as the stream's fixed flow-control window.
  logs(10000, Pace::kPaced);
  long ten_thousand = peak();
  logs(100000, Pace::kPaced);
  logs(100000, Pace::kFullSpeed);
  if (!kAddressSanitizer) {
    EXPECT_LT(peak() - ten_thousand, 16 * 1024) << ten_thousand << " KiB for 10000 entries";
  }
}

TEST_F(HostileTest, UntrustworthyServersAreRefusedOneByOne) {
  pki::CertificateAuthority stranger = *pki::GenerateIssuingCA("stranger CA", now_);
  pki::IssuedCertificate foreign = ServerIdentity(stranger, now_);
  pki::IssuedCertificate expired = ServerIdentity(ca_, now_ - absl::Hours(2 * 8760));
  std::unique_ptr<FakeMachine> wrong_ca = StartNamedMachine(
      {Target(0)}, TlsServerCredentials(foreign.chain_pem, foreign.key_pem, ca_.cert_pem));
  std::unique_ptr<FakeMachine> outdated = StartNamedMachine(
      {Target(0)}, TlsServerCredentials(expired.chain_pem, expired.key_pem, ca_.cert_pem));
  Tls12OnlyServer old_protocol(server_identity_.chain_pem, server_identity_.key_pem);
  std::vector<std::string> refused = {Target(wrong_ca->port()), Target(outdated->port()),
                                      Target(old_protocol.port())};
  std::vector<std::string> targets = refused;
  targets.push_back(Target(good_->port()));
  UseTargets(targets);

  SubprocessResult r = Nimbctl({"status", "--timeout", "10s"});
  EXPECT_EQ(r.exit_code, 1);
  ExpectGoodServed(r);
  for (const std::string& target : refused) {
    EXPECT_TRUE(absl::StartsWith(FailureLine(r.err, target), target + ": Unavailable: "))
        << target << "\n"
        << r.err;
  }
  EXPECT_EQ(wrong_ca->calls() + outdated->calls(), 0);
}

TEST_F(HostileTest, ServerThatAsksNoClientCertificateMustStillProveItself) {
  pki::CertificateAuthority stranger = *pki::GenerateIssuingCA("stranger CA", now_);
  pki::IssuedCertificate foreign = ServerIdentity(stranger, now_);
  std::unique_ptr<FakeMachine> impostor =
      StartNamedMachine({Target(0)}, TlsServerCredentials(foreign.chain_pem, foreign.key_pem));
  std::unique_ptr<FakeMachine> lenient = StartNamedMachine(
      {Target(0)}, TlsServerCredentials(server_identity_.chain_pem, server_identity_.key_pem),
      NamedMachine{.hostname = "lenient"});
  std::string impostor_target = Target(impostor->port());
  UseTargets({impostor_target, Target(lenient->port()), Target(good_->port())});

  SubprocessResult r = Nimbctl({"status"});
  EXPECT_EQ(r.exit_code, 1);
  ExpectGoodServed(r);
  EXPECT_TRUE(
      absl::StartsWith(FailureLine(r.err, impostor_target), impostor_target + ": Unavailable: "))
      << r.err;
  EXPECT_EQ(impostor->calls(), 0);
  // Whether to authenticate the client is the server's choice; a server
  // that proves itself with the fleet's CA is served even if it does not
  // ask.
  EXPECT_NE(r.out.find("lenient"), std::string::npos) << r.out;
}

TEST_F(HostileTest, MaintenancePinMismatchRefusesThatTargetOnly) {
  pki::IssuedCertificate pinned =
      *pki::GenerateSelfSignedServerCertificate("pinned", {}, {kLoopback}, now_);
  pki::IssuedCertificate other =
      *pki::GenerateSelfSignedServerCertificate("other", {}, {kLoopback}, now_);
  std::unique_ptr<FakeMachine> expected =
      StartNamedMachine({Target(0)}, TlsServerCredentials(pinned.chain_pem, pinned.key_pem),
                        NamedMachine{.hostname = "pinned"});
  std::unique_ptr<FakeMachine> unexpected =
      StartNamedMachine({Target(0)}, TlsServerCredentials(other.chain_pem, other.key_pem));
  std::string mismatch = Target(unexpected->port());
  UseTargets({mismatch, Target(expected->port())});

  SubprocessResult r = Nimbctl(
      {"status", "--insecure", "--cert-fingerprint", *pki::SPKIFingerprint(pinned.chain_pem)});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find(Target(expected->port()) + "  "), std::string::npos) << r.out;
  std::string line = FailureLine(r.err, mismatch);
  EXPECT_TRUE(absl::StartsWith(line, mismatch + ": Unavailable: ")) << r.err;
  EXPECT_NE(line.find("peer SPKI fingerprint does not match"), std::string::npos) << line;
  EXPECT_EQ(unexpected->calls(), 0);
}

}  // namespace
}  // namespace nimb::cli
