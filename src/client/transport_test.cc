// Transport security end to end: factories built from client contexts make
// real calls to in-process servers over loopback TLS and Unix sockets.
#include "src/client/transport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "machine/v1alpha1/machine.grpc.pb.h"
#include "src/base/rpc_status.h"
#include "src/client/call.h"
#include "src/client/factory.h"
#include "src/client/fan_out.h"
#include "src/pki/certificates.h"
#include "src/pki/spki_fingerprint.h"
#include "src/testing/fake_machine.h"
#include "src/testing/servers.h"
#include "src/testing/temp_dir.h"

namespace nimb::client {
namespace {

using machine::v1alpha1::GetStatusRequest;
using machine::v1alpha1::GetStatusResponse;
using machine::v1alpha1::MachineService;
using testing::FakeMachine;

// Throws the error's text when there is no value, so helpers can nest calls without carrying
// errors and a failed setup step cannot go on with an empty value. The result is moved out, which
// lets it unwrap move-only values such as the factory's unique_ptr.
template <class T>
T Must(Expected<T> value) {
  if (!value) throw std::runtime_error(value.error().message());
  return *std::move(value);
}

// Certificates of one cluster: its CA, an operator's client certificate and
// a machine's server certificate for machine.test and 127.0.0.1.
struct Cluster {
  pki::CertificateAuthority ca;
  pki::IssuedCertificate client;
  pki::IssuedCertificate server;

  static Cluster Make() {
    // One instant serves all three certificates. The CA has to come first, because its certificate
    // and key sign the other two.
    absl::Time now = absl::Now();
    Cluster c;
    c.ca = Must(pki::GenerateIssuingCA("test CA", now));
    c.client = Must(pki::GenerateClientCertificate(c.ca.cert_pem, c.ca.key_pem, "operator",
                                                   {"operators"}, now));
    c.server = Must(pki::IssueServerCertificate(c.ca.cert_pem, c.ca.key_pem, "machine",
                                                {"machine.test"}, {"127.0.0.1"}, now));
    return c;
  }
};

std::string Base64(const std::string& text) { return absl::Base64Escape(text); }

// Without a cluster the credentials stay empty, which Unix and maintenance transport accept and
// operational transport refuses. The context is filled in directly and not through
// clientconfig::Resolve, so its trimming and its check for incomplete credentials have not run on
// these values.
FactoryOptions Options(std::vector<std::string> nodes, const Cluster* cluster = nullptr,
                       std::string server_name = "") {
  FactoryOptions options;
  options.context.name = "test";
  options.context.nodes = std::move(nodes);
  if (cluster != nullptr) {
    options.context.ca = Base64(cluster->ca.cert_pem);
    options.context.certificate = Base64(cluster->client.chain_pem);
    options.context.key = Base64(cluster->client.key_pem);
  }
  options.context.server_name = std::move(server_name);
  options.timeout = absl::Seconds(5);
  return options;
}

// One GetStatus call on every target; the hostname or the error text per
// target, in target order.
std::vector<std::string> StatusOfEveryTarget(const FactoryOptions& options) {
  std::unique_ptr<Factory> factory = Must(NewFactory(options));
  auto results = FanOut(Context::Background(), *factory, 4,
                        [](const Context& request, const std::string&,
                           const std::shared_ptr<grpc::Channel>& channel) {
                          auto stub = MachineService::NewStub(channel);
                          return UnaryCall(request, *stub, &MachineService::Stub::GetStatus,
                                           GetStatusRequest());
                        });
  // Closing must succeed even when the calls themselves failed.
  EXPECT_TRUE(factory->Close().ok());
  std::vector<std::string> outcomes;
  for (const auto& result : results) {
    // An error text takes the place of the hostname, so a test compares a single list whether its
    // calls succeed or fail.
    outcomes.push_back(result.err ? result.err.message() : result.value.status().hostname());
  }
  return outcomes;
}

std::string Local(int port) { return absl::StrCat("127.0.0.1:", port); }

// Each case must already fail in NewFactory, so no server is started for the address 10.0.0.5.
TEST(TransportCredentialsTest, RefusesUnusableSettings) {
  Cluster cluster = Cluster::Make();
  // A second cluster with keys of its own; it supplies a well-formed private key that does not
  // belong to the first cluster's certificate.
  Cluster other = Cluster::Make();
  struct Case {
    std::string name;
    FactoryOptions options;
    std::string want;
  };
  std::vector<Case> cases;
  // Every case starts from options with a complete set of credentials and changes only what it is
  // about, so the expected error can be traced to that change.
  auto add = [&](std::string name, std::function<void(FactoryOptions&)> change, std::string want) {
    FactoryOptions options = Options({"10.0.0.5"}, &cluster);
    change(options);
    cases.push_back({std::move(name), std::move(options), std::move(want)});
  };
  add(
      "mixed",
      [](FactoryOptions& o) {
        // One of the two targets is a Unix socket, so the count of 1 differs from the total of 2
        // and the context is refused before its credentials are read.
        o.context.nodes = {"unix:///tmp/api.sock", "10.0.0.5"};
      },
      "client context must not mix Unix and network targets");
  add(
      "malformed pin",
      [](FactoryOptions& o) {
        o.maintenance = true;
        o.fingerprint = "zz";
      },
      "configure maintenance fingerprint: SPKI fingerprint must be a 32-byte hexadecimal SHA-256 "
      "digest");
  add(
      "pin with colons",
      [](FactoryOptions& o) {
        o.maintenance = true;
        o.fingerprint = std::string(31 * 3, 'a');
        for (size_t i = 2; i < o.fingerprint.size(); i += 3) o.fingerprint[i] = ':';
      },
      "configure maintenance fingerprint: SPKI fingerprint must be a 32-byte hexadecimal SHA-256 "
      "digest");
  add(
      "pin with line break",
      [](FactoryOptions& o) {
        o.maintenance = true;
        // The 64 digits alone would be a full 32-byte digest, so it is the trailing line break
        // that must be refused: a pin is not trimmed.
        o.fingerprint = std::string(64, 'a') + "\n";
      },
      "configure maintenance fingerprint: SPKI fingerprint must be a 32-byte hexadecimal SHA-256 "
      "digest");
  add(
      "no credentials",
      [](FactoryOptions& o) { o.context.ca = o.context.certificate = o.context.key = ""; },
      "operational client requires complete mTLS credentials");
  // A blank value is not a decoding error: it decodes to an empty string, and then complete()
  // reports the set as unfinished.
  add(
      "no key", [](FactoryOptions& o) { o.context.key = " "; },
      "operational client requires complete mTLS credentials");
  // Values are decoded in the order CA, certificate, key. In this case and the next two, the
  // values before the broken one are good, so the error names the one that was changed.
  add(
      "CA not base64", [](FactoryOptions& o) { o.context.ca = "!!!"; },
      "decode client CA: credential must be base64-encoded PEM");
  add(
      "certificate not base64", [](FactoryOptions& o) { o.context.certificate = "QQ"; },
      "decode client certificate: credential must be base64-encoded PEM");
  add(
      "key not base64", [](FactoryOptions& o) { o.context.key = "QQ=A"; },
      "decode client private key: credential must be base64-encoded PEM");
  // Decoding succeeds here, since it does not look for PEM in the decoded text. The refusal comes
  // later, when TrustedRoots finds no block and returns an empty string.
  add(
      "CA not PEM", [](FactoryOptions& o) { o.context.ca = Base64("not a certificate"); },
      "client CA contains no certificates");
  // This is valid PEM, but TrustedRoots skips blocks of other types than CERTIFICATE, so again no
  // root is left.
  add(
      "CA holds only a key", [&](FactoryOptions& o) { o.context.ca = Base64(cluster.ca.key_pem); },
      "client CA contains no certificates");
  // Both halves are well formed and only the match between them fails. The expected text ends in
  // ": ", so the loop below compares just the prefix.
  add(
      "key of another pair",
      [&](FactoryOptions& o) { o.context.key = Base64(other.client.key_pem); },
      "load client key pair: ");
  // TransportCredentials does not read the timeout; this refusal belongs to the factory.
  add(
      "negative timeout", [](FactoryOptions& o) { o.timeout = absl::Seconds(-1); },
      "request timeout must not be negative");

  for (const Case& c : cases) {
    Expected<std::unique_ptr<Factory>> factory = NewFactory(c.options);
    ASSERT_FALSE(factory.has_value()) << c.name;
    // An expected text ending in ": " is a prefix whose remainder comes from the key pair loader.
    // The size check makes sure that a reason does follow it.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(factory.error().message().starts_with(c.want))
          << c.name << ": " << factory.error().message();
      EXPECT_GT(factory.error().message().size(), c.want.size()) << c.name;
    } else {
      EXPECT_EQ(factory.error().message(), c.want) << c.name;
    }
  }
}

// Settings that the chosen transport does not read must not cause errors, even when they are
// malformed.
TEST(TransportCredentialsTest, AcceptsSettingsItDoesNotUse) {
  Cluster cluster = Cluster::Make();
  // With Unix targets only, TransportCredentials returns plaintext credentials before it looks at
  // the maintenance flag, the pin or the CA.
  FactoryOptions unix_only = Options({"unix:///tmp/a.sock", "unix:///tmp/b.sock"});
  unix_only.context.ca = "!!!";
  unix_only.maintenance = true;
  unix_only.fingerprint = "not hex";
  EXPECT_TRUE(NewFactory(unix_only).has_value());

  // The pin is read in maintenance mode only, so operational mode ignores this malformed one.
  FactoryOptions pin_without_maintenance = Options({"10.0.0.5"}, &cluster);
  pin_without_maintenance.fingerprint = "not hex";
  EXPECT_TRUE(NewFactory(pin_without_maintenance).has_value());

  // Maintenance transport is given nothing but the fingerprint, so the broken CA is never decoded.
  FactoryOptions maintenance_with_broken_credentials = Options({"10.0.0.5"});
  maintenance_with_broken_credentials.context.ca = "!!!";
  maintenance_with_broken_credentials.maintenance = true;
  EXPECT_TRUE(NewFactory(maintenance_with_broken_credentials).has_value());
}

// One mutual TLS server is shared by the whole suite. The static pointers own it and its
// certificates: they are set before the first test, and deleted after the last one.
class OperationalTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new Cluster(Cluster::Make());
    // Port 0 lets the system pick a free port, which the tests read back with port(). The
    // cluster's CA is passed as well, so that the server accepts only client certificates issued
    // by it.
    server_ = testing::StartNamedMachine(
                  {"127.0.0.1:0"},
                  testing::TlsServerCredentials(cluster_->server.chain_pem,
                                                cluster_->server.key_pem, cluster_->ca.cert_pem),
                  {.hostname = "machine"})
                  .release();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete cluster_;
  }

  static Cluster* cluster_;
  static FakeMachine* server_;
};
Cluster* OperationalTlsTest::cluster_ = nullptr;
FakeMachine* OperationalTlsTest::server_ = nullptr;

TEST_F(OperationalTlsTest, ServerNameReplacesTargetHost) {
  std::string target = absl::StrCat("localhost:", server_->port());
  EXPECT_EQ(StatusOfEveryTarget(Options({target}, cluster_, "machine.test")),
            std::vector<std::string>{"machine"});
}

TEST_F(OperationalTlsTest, IpAddressTargetMatchesIpSan) {
  // With no server name set, the target's host is what the certificate must match, here through
  // its IP address entry.
  EXPECT_EQ(StatusOfEveryTarget(Options({Local(server_->port())}, cluster_)),
            std::vector<std::string>{"machine"});
}

TEST_F(OperationalTlsTest, BracketedIpv4AddressWithPort) {
  // The certificate holds the address without brackets, so they must not become part of the name
  // that is checked.
  std::string target = absl::StrCat("[127.0.0.1]:", server_->port());
  EXPECT_EQ(StatusOfEveryTarget(Options({target}, cluster_)), std::vector<std::string>{"machine"});
}

TEST_F(OperationalTlsTest, NameMismatchFailsOnlyThatTarget) {
  std::string good = Local(server_->port());
  std::string mismatched = absl::StrCat("localhost:", server_->port());
  std::vector<std::string> outcomes = StatusOfEveryTarget(Options({mismatched, good}, cluster_));
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0], "machine");
  EXPECT_TRUE(outcomes[1].starts_with("rpc error: code = Unavailable desc = ")) << outcomes[1];

  // The address would match by itself, but a server name replaces it, and the certificate does not
  // hold other.test.
  std::vector<std::string> wrong_name =
      StatusOfEveryTarget(Options({good}, cluster_, "other.test"));
  EXPECT_TRUE(wrong_name[0].starts_with("rpc error: code = Unavailable desc = ")) << wrong_name[0];
}

TEST_F(OperationalTlsTest, TrustsOnlyTheContextCA) {
  Cluster stranger = Cluster::Make();
  FactoryOptions options = Options({Local(server_->port())}, cluster_);
  // Only the CA changes. The client certificate is still one the server accepts, so the failure
  // comes from the client's check of the server.
  options.context.ca = Base64(stranger.ca.cert_pem);
  std::vector<std::string> outcomes = StatusOfEveryTarget(options);
  EXPECT_TRUE(outcomes[0].starts_with("rpc error: code = Unavailable desc = ")) << outcomes[0];

  // Every certificate of the CA value is trusted, whatever else it holds.
  options.context.ca = Base64(stranger.ca.cert_pem + stranger.ca.key_pem + cluster_->ca.cert_pem);
  EXPECT_EQ(StatusOfEveryTarget(options), std::vector<std::string>{"machine"});
}

TEST_F(OperationalTlsTest, RawPemCredentials) {
  FactoryOptions options = Options({Local(server_->port())});
  // The values are PEM text and not base64 of it, and the certificate starts with a line break:
  // both forms must be accepted as they stand.
  options.context.ca = cluster_->ca.cert_pem;
  options.context.certificate = "\n" + cluster_->client.chain_pem;
  options.context.key = cluster_->client.key_pem;
  EXPECT_EQ(StatusOfEveryTarget(options), std::vector<std::string>{"machine"});
}

TEST_F(OperationalTlsTest, ServerRefusesClientOfAnotherCA) {
  Cluster stranger = Cluster::Make();
  FactoryOptions options = Options({Local(server_->port())}, cluster_);
  // Certificate and key are replaced together so that they still load as a pair. The CA stays the
  // cluster's, so the client accepts the server and it is the server that refuses.
  options.context.certificate = Base64(stranger.client.chain_pem);
  options.context.key = Base64(stranger.client.key_pem);
  std::vector<std::string> outcomes = StatusOfEveryTarget(options);
  EXPECT_TRUE(outcomes[0].starts_with("rpc error: code = Unavailable desc = ")) << outcomes[0];
}

class MaintenanceTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The certificate is self-signed and lists no IP address, while the tests connect to
    // 127.0.0.1. Calls can succeed only when neither the chain nor the name is verified.
    certificate_ = new pki::IssuedCertificate(Must(
        pki::GenerateSelfSignedServerCertificate("machine", {"machine.test"}, {}, absl::Now())));
    server_ = testing::StartNamedMachine(
                  {"127.0.0.1:0"},
                  testing::TlsServerCredentials(certificate_->chain_pem, certificate_->key_pem),
                  {.hostname = "fresh"})
                  .release();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete certificate_;
  }

  // No cluster is passed, so the context has no credentials at all. An empty fingerprint means
  // that no key is pinned.
  static FactoryOptions Maintenance(std::string fingerprint) {
    FactoryOptions options = Options({Local(server_->port())});
    options.maintenance = true;
    options.fingerprint = std::move(fingerprint);
    return options;
  }

  static pki::IssuedCertificate* certificate_;
  static FakeMachine* server_;
};
pki::IssuedCertificate* MaintenanceTlsTest::certificate_ = nullptr;
FakeMachine* MaintenanceTlsTest::server_ = nullptr;

// First of its suite: gRPC loads the system's roots at most once per process.
TEST_F(MaintenanceTlsTest, NeedsNoSystemTrustStore) {
  // Where gRPC looks for the system's roots; an empty file holds none.
  std::string empty = ::testing::TempDir() + "/no-roots.pem";
  // Opening the file for writing creates it, and closing it at once leaves it empty.
  std::ofstream(empty).close();
  setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", empty.c_str(), 1);
  // The call succeeds because MaintenanceTransport supplies a placeholder root of its own, so gRPC
  // has no need of the system's.
  EXPECT_EQ(StatusOfEveryTarget(Maintenance("")), std::vector<std::string>{"fresh"});
  unsetenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH");
}

TEST_F(MaintenanceTlsTest, AcceptsAnyServerWithoutPin) {
  EXPECT_EQ(StatusOfEveryTarget(Maintenance("")), std::vector<std::string>{"fresh"});
}

TEST_F(MaintenanceTlsTest, AcceptsPinnedKeyInEitherCase) {
  // The pin is computed from the server's own certificate and must match both as returned and in
  // upper case.
  std::string pin = Must(pki::SPKIFingerprint(certificate_->chain_pem));
  EXPECT_EQ(StatusOfEveryTarget(Maintenance(pin)), std::vector<std::string>{"fresh"});
  EXPECT_EQ(StatusOfEveryTarget(Maintenance(absl::AsciiStrToUpper(pin))),
            std::vector<std::string>{"fresh"});
}

TEST_F(MaintenanceTlsTest, RefusesOtherKey) {
  // Same names as the running server's certificate but a newly generated key, so the key is what
  // the pin tells apart.
  pki::IssuedCertificate other =
      Must(pki::GenerateSelfSignedServerCertificate("machine", {"machine.test"}, {}, absl::Now()));
  std::vector<std::string> outcomes =
      StatusOfEveryTarget(Maintenance(Must(pki::SPKIFingerprint(other.chain_pem))));
  // PinnedKeyVerifier reports UNAUTHENTICATED, but that only fails the handshake. The call
  // therefore ends as Unavailable, with the check's message inside its text.
  EXPECT_TRUE(outcomes[0].starts_with("rpc error: code = Unavailable desc = ")) << outcomes[0];
  EXPECT_TRUE(outcomes[0].contains("peer SPKI fingerprint does not match")) << outcomes[0];
}

// The client offers nothing older than TLS 1.3 in either TLS mode.
TEST(Tls13Test, RefusesTls12OnlyServer) {
  Cluster cluster = Cluster::Make();
  testing::Tls12OnlyServer server(cluster.server.chain_pem, cluster.server.key_pem);
  FactoryOptions operational = Options({Local(server.port())}, &cluster);
  FactoryOptions maintenance = Options({Local(server.port())});
  maintenance.maintenance = true;
  for (const FactoryOptions& options : {operational, maintenance}) {
    std::vector<std::string> outcomes = StatusOfEveryTarget(options);
    EXPECT_TRUE(outcomes[0].contains("protocol version")) << outcomes[0];
  }
  // Shows that both clients reached the server, so the errors come from handshakes and not from a
  // closed port. gRPC may retry a connection, hence at least 2 and not exactly 2.
  EXPECT_GE(server.connections(), 2);
}

TEST(PlaintextTest, UnixSocketTargets) {
  testing::TempDir dir("nimb-client");
  // The server listens on both sockets without TLS, which matches the plaintext credentials chosen
  // when all targets are Unix sockets.
  std::unique_ptr<FakeMachine> server =
      testing::StartNamedMachine({"unix:" + dir.Path("a.sock"), "unix:" + dir.Path("b.sock")},
                                 grpc::InsecureServerCredentials(), {.hostname = "local"});
  EXPECT_EQ(StatusOfEveryTarget(
                Options({"unix://" + dir.Path("b.sock"), "unix://" + dir.Path("a.sock")})),
            (std::vector<std::string>{"local", "local"}));
}

}  // namespace
}  // namespace nimb::client
