// nimbctl against machines that misbehave: servers that never finish a
// handshake or never answer, connections cut in the middle of a call or a
// log stream, answers too large or not decodable, floods of log entries and
// every kind of certificate the client must refuse. The real binary runs
// against real servers over loopback TCP with real TLS; each misbehaving
// machine must fail on its own line while a well-behaved one beside it is
// served as usual.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "diagnostics/v1alpha1/diagnostics.grpc.pb.h"
#include "machine/v1alpha1/machine.grpc.pb.h"
#include "src/pki/certificates.h"
#include "src/pki/spki_fingerprint.h"
#include "src/testing/fake_machine.h"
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

namespace dv = diagnostics::v1alpha1;
namespace mv = machine::v1alpha1;
using testing::FailureLine;
using testing::FakeMachine;
using testing::ListenOnLoopback;
using testing::NamedMachine;
using testing::Reply;
using testing::StartNamedMachine;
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

// A TCP listener on the loopback interface that runs `handler` on its own
// thread for each accepted connection. Handlers poll `stopping()` and
// `reset()` and return soon after either is set.
class LoopbackServer {
 public:
  using Handler = std::function<void(int connection, LoopbackServer& server)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ListenOnLoopback("loopback server", port_);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~LoopbackServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (std::thread& connection : connections_) connection.join();
    close(listener_);
  }

  int port() const { return port_; }
  bool stopping() const { return stopping_; }
  bool reset() const { return reset_; }
  // Makes every handler drop its connection with a TCP reset.
  void ResetConnections() { reset_ = true; }

  // Waits up to 50 ms for `fd` to become readable; false if it did not or
  // the server is stopping or resetting.
  bool WaitReadable(int fd) const {
    pollfd p{fd, POLLIN, 0};
    return !stopping() && !reset() && poll(&p, 1, 50) == 1;
  }

  // Makes the closing of `fd` a reset instead of an orderly end.
  static void AbortOnClose(int fd) {
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
  }

 private:
  void Accept() {
    while (true) {
      int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (stopping_) {
        if (connection >= 0) close(connection);
        return;
      }
      if (connection < 0) continue;
      connections_.emplace_back([this, connection] {
        handler_(connection, *this);
        close(connection);
      });
    }
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> reset_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor only until it ends
};

// Accepts TCP and then says nothing, so the TLS handshake never completes.
void HoldSilently(int connection, LoopbackServer& server) {
  char buffer[4096];
  while (!server.stopping()) {
    if (server.WaitReadable(connection) && read(connection, buffer, sizeof(buffer)) <= 0) return;
  }
}

using SslCtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// A TLS server context that offers HTTP/2, so that gRPC accepts the
// handshake, but that never speaks HTTP/2 afterwards.
SslCtxPtr HandshakeOnlyContext(const pki::IssuedCertificate& identity) {
  SslCtxPtr context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  BIO* chain = BIO_new_mem_buf(identity.chain_pem.data(), -1);
  BIO* key = BIO_new_mem_buf(identity.key_pem.data(), -1);
  X509* certificate = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr);
  EVP_PKEY* private_key = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
  bool ok = SSL_CTX_use_certificate(context.get(), certificate) == 1 &&
            SSL_CTX_use_PrivateKey(context.get(), private_key) == 1;
  X509_free(certificate);
  EVP_PKEY_free(private_key);
  BIO_free(chain);
  BIO_free(key);
  if (!ok) throw std::runtime_error("handshake-only server: bad certificate");
  SSL_CTX_set_alpn_select_cb(
      context.get(),
      [](SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
         unsigned int in_length, void*) {
        static const unsigned char kH2[] = {2, 'h', '2'};
        unsigned char* selected = nullptr;
        if (SSL_select_next_proto(&selected, out_length, kH2, sizeof(kH2), in, in_length) !=
            OPENSSL_NPN_NEGOTIATED) {
          return SSL_TLSEXT_ERR_ALERT_FATAL;
        }
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  return context;
}

// Completes the TLS handshake and then stalls: reads whatever arrives and
// never answers.
LoopbackServer::Handler StallAfterHandshake(SSL_CTX* context) {
  return [context](int connection, LoopbackServer& server) {
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, connection);
    if (SSL_accept(ssl) == 1) {
      char buffer[4096];
      while (!server.stopping()) {
        if (server.WaitReadable(connection) && SSL_read(ssl, buffer, sizeof(buffer)) <= 0) break;
      }
    }
    SSL_free(ssl);
  };
}

// Forwards each connection to `upstream_port` until the server resets its
// connections, which the client then sees as a TCP reset mid-call.
LoopbackServer::Handler ProxyTo(int upstream_port) {
  return [upstream_port](int connection, LoopbackServer& server) {
    int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(upstream_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(upstream);
      return;
    }
    char buffer[65536];
    bool open = true;
    while (open && !server.stopping() && !server.reset()) {
      pollfd ends[2] = {{connection, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (poll(ends, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (ends[i].revents == 0) continue;
        ssize_t n = read(ends[i].fd, buffer, sizeof(buffer));
        int to = ends[1 - i].fd;
        open = n > 0 && write(to, buffer, static_cast<size_t>(n)) == n;
      }
    }
    if (server.reset()) LoopbackServer::AbortOnClose(connection);
    close(upstream);
  };
}

// How a log service sends its entries.
enum class Pace {
  kFullSpeed,  // as fast as the client takes them
  kPaced,      // at most about 50 MB/s, so that gRPC need not buffer ahead
  kHeld,       // at full speed, then the stream stays open until the call ends
};

// Line `index` of a log whose lines are `width` bytes wide.
std::string LogLine(int index, size_t width) {
  std::string line = absl::StrCat("entry ", index, " ");
  line.resize(std::max(width, line.size()), 'x');
  return line;
}

// A machine whose log has `entries` numbered lines of `width` bytes each.
std::unique_ptr<FakeMachine> ServeLogs(std::shared_ptr<grpc::ServerCredentials> credentials,
                                       int entries, size_t width, Pace pace) {
  auto machine =
      std::make_unique<FakeMachine>(std::vector<std::string>{Target(0)}, std::move(credentials));
  machine->On("Logs", [entries, width, pace](testing::Call& call) {
    dv::LogsResponse response;
    for (int i = 0; i < entries; ++i) {
      response.mutable_entry()->set_data(LogLine(i, width));
      if (!call.Write(response)) return grpc::Status::CANCELLED;
      if (pace == Pace::kPaced && i % 10 == 9) absl::SleepFor(absl::Microseconds(200));
    }
    if (pace == Pace::kHeld) call.WaitUntilCancelled();
    return grpc::Status::OK;
  });
  return machine;
}

// A machine that answers with wire bytes as given, so that answers no
// correct server would send can be crafted: `messages` are the one answer
// of GetStatus, or the stream of Logs, which then ends normally.
std::unique_ptr<FakeMachine> ServeRaw(std::shared_ptr<grpc::ServerCredentials> credentials,
                                      std::vector<std::string> messages) {
  auto machine =
      std::make_unique<FakeMachine>(std::vector<std::string>{Target(0)}, std::move(credentials));
  machine->On("GetStatus", Reply{.messages = {messages.at(0)}})
      .On("Logs", Reply{.messages = std::move(messages)});
  return machine;
}

// A status answer whose host name holds bytes that are not UTF-8, which a
// text field may not carry.
std::string StatusWithInvalidUtf8() {
  mv::GetStatusResponse response;
  response.mutable_status()->set_hostname("host@@@@");
  std::string wire = response.SerializeAsString();
  wire.replace(wire.find("@@@@"), 4, "\xff\xfe\xc0\x80");
  return wire;
}

std::string LogMessage(const std::string& data) {
  dv::LogsResponse response;
  response.mutable_entry()->set_data(data);
  return response.SerializeAsString();
}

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
