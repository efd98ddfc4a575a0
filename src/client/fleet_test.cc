// Fleets end to end: one fan-out over several clusters, each with its own
// CA, operator certificate and server name, served by in-process machines
// over loopback mutual TLS.
#include "src/client/fleet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "machine/v1alpha1/machine.grpc.pb.h"
#include "src/client/call.h"
#include "src/client/fan_out.h"
#include "src/pki/certificates.h"
#include "src/testing/fake_machine.h"
#include "src/testing/servers.h"
#include "src/testing/temp_dir.h"

namespace nimb::client {
namespace {

using machine::v1alpha1::GetStatusRequest;
using machine::v1alpha1::GetStatusResponse;
using machine::v1alpha1::MachineService;
using testing::FakeMachine;

// A cluster of its own: a CA, an operator's certificate, and machines whose
// server certificates are valid for the cluster's name only (no IP
// address), so a call reaches them only with this cluster's CA and server
// name, and they accept only this cluster's operator.
class Cluster {
 public:
  Cluster(std::string name, int machines, absl::Duration delay = absl::ZeroDuration())
      : name_(std::move(name)) {
    const absl::Time now = absl::Now();
    // Minting fails only when OpenSSL does; value() then throws.
    ca_ = pki::GenerateIssuingCA(name_ + " CA", now).value();
    operator_ =
        pki::GenerateClientCertificate(ca_.cert_pem, ca_.key_pem, "operator", {"ops"}, now).value();
    pki::IssuedCertificate server =
        pki::IssueServerCertificate(ca_.cert_pem, ca_.key_pem, name_, {ServerName()}, {}, now)
            .value();
    for (int i = 0; i < machines; ++i) {
      machines_.push_back(testing::StartNamedMachine(
          {"127.0.0.1:0"},
          testing::TlsServerCredentials(server.chain_pem, server.key_pem, ca_.cert_pem),
          {.hostname = absl::StrCat(name_, "-", i), .delay = delay}));
    }
  }

  std::string ServerName() const { return name_ + ".test"; }

  // The client context of the cluster, named after it, with base64
  // credentials as a generated configuration holds them.
  clientconfig::ResolvedContext Context() const {
    clientconfig::ResolvedContext context;
    context.name = name_;
    for (const auto& machine : machines_) {
      context.endpoints.push_back(absl::StrCat("127.0.0.1:", machine->port()));
    }
    context.ca = absl::Base64Escape(ca_.cert_pem);
    context.certificate = absl::Base64Escape(operator_.chain_pem);
    context.key = absl::Base64Escape(operator_.key_pem);
    context.server_name = ServerName();
    return context;
  }

  int Calls() const {
    int calls = 0;
    for (const auto& machine : machines_) calls += machine->calls();
    return calls;
  }

  const pki::IssuedCertificate& operator_certificate() const { return operator_; }

 private:
  std::string name_;
  pki::CertificateAuthority ca_;
  pki::IssuedCertificate operator_;
  std::vector<std::unique_ptr<FakeMachine>> machines_;
};

std::unique_ptr<Fleet> MakeFleet(std::vector<clientconfig::ResolvedContext> contexts) {
  Expected<std::unique_ptr<Fleet>> fleet =
      NewFleet({.contexts = std::move(contexts), .timeout = absl::Seconds(10)});
  if (!fleet) throw std::runtime_error(fleet.error().message());
  return *std::move(fleet);
}

Expected<GetStatusResponse> GetStatus(const Context& request, const std::string&,
                                      const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = MachineService::NewStub(channel);
  return UnaryCall(request, *stub, &MachineService::Stub::GetStatus, GetStatusRequest());
}

// "context target: hostname" or "context target: error" per result.
std::vector<std::string> Outcomes(const std::vector<TargetResult<GetStatusResponse>>& results,
                                  const std::map<std::string, std::string>& port_names) {
  std::vector<std::string> outcomes;
  for (const auto& result : results) {
    outcomes.push_back(
        absl::StrCat(result.context, " ", port_names.at(result.target), ": ",
                     result.err ? result.err.message() : result.value.status().hostname()));
  }
  return outcomes;
}

// Names for the loopback targets of the contexts, so that expectations
// need not know the ports: the context's name and the target's place in
// its endpoints list.
std::map<std::string, std::string> PortNames(
    const std::vector<clientconfig::ResolvedContext>& all) {
  std::map<std::string, std::string> names;
  for (const auto& context : all) {
    for (size_t i = 0; i < context.endpoints.size(); ++i) {
      names[context.endpoints[i]] = absl::StrCat(context.name, "#", i);
    }
  }
  return names;
}

TEST(FleetTest, OneFanOutOverClustersWithTheirOwnCredentials) {
  const absl::Duration delay = absl::Milliseconds(30);
  Cluster alpha("alpha", 2, delay), beta("beta", 1, delay), gamma("gamma", 3, delay);
  // Given out of order: the fleet orders its contexts by name.
  std::vector<clientconfig::ResolvedContext> contexts = {gamma.Context(), alpha.Context(),
                                                         beta.Context()};
  std::unique_ptr<Fleet> fleet = MakeFleet(contexts);

  std::mutex mu;
  int in_flight = 0, most_in_flight = 0;
  auto results = FanOut(Context::Background(), *fleet, 2,
                        [&](const Context& request, const std::string& target,
                            const std::shared_ptr<grpc::Channel>& channel) {
                          {
                            std::lock_guard<std::mutex> lock(mu);
                            most_in_flight = std::max(most_in_flight, ++in_flight);
                          }
                          auto response = GetStatus(request, target, channel);
                          std::lock_guard<std::mutex> lock(mu);
                          --in_flight;
                          return response;
                        });
  EXPECT_TRUE(fleet->Close().ok());

  // Within a context the targets are sorted as strings, so the ports decide
  // which machine comes first; the hostname shows the call got there.
  std::vector<std::string> want;
  for (const clientconfig::ResolvedContext& context :
       {alpha.Context(), beta.Context(), gamma.Context()}) {
    std::vector<std::string> targets = context.Targets();
    for (const std::string& target : targets) {
      size_t i = std::ranges::find(context.endpoints, target) - context.endpoints.begin();
      want.push_back(
          absl::StrCat(context.name, " ", context.name, "#", i, ": ", context.name, "-", i));
    }
  }
  EXPECT_EQ(Outcomes(results, PortNames(contexts)), want);
  EXPECT_EQ(most_in_flight, 2);
  EXPECT_EQ(alpha.Calls() + beta.Calls() + gamma.Calls(), 6);
}

TEST(FleetTest, BrokenCredentialsFailOnlyTheirContext) {
  Cluster alpha("alpha", 1), beta("beta", 2), gamma("gamma", 1), other("other", 0);
  clientconfig::ResolvedContext mismatched = beta.Context();
  mismatched.key = absl::Base64Escape(other.operator_certificate().key_pem);
  clientconfig::ResolvedContext undecodable = gamma.Context();
  undecodable.ca = "not base64!";
  std::vector<clientconfig::ResolvedContext> contexts = {alpha.Context(), mismatched, undecodable};
  std::unique_ptr<Fleet> fleet = MakeFleet(contexts);

  auto results = FanOut(Context::Background(), *fleet, 4, GetStatus);
  EXPECT_TRUE(fleet->Close().ok());

  // Each broken context fails the way a factory of its own would.
  const std::string key_error = NewFactory({.context = mismatched}).error().message();
  EXPECT_TRUE(key_error.starts_with("load client key pair: ")) << key_error;
  const std::string ca_error = NewFactory({.context = undecodable}).error().message();
  EXPECT_EQ(ca_error, "decode client CA: credential must be base64-encoded PEM");
  EXPECT_EQ(
      Outcomes(results, PortNames(contexts)),
      (std::vector<std::string>{
          "alpha alpha#0: alpha-0",
          // beta's two targets in port order, whichever that is.
          absl::StrCat("beta ", PortNames(contexts).at(mismatched.Targets()[0]), ": ", key_error),
          absl::StrCat("beta ", PortNames(contexts).at(mismatched.Targets()[1]), ": ", key_error),
          "gamma gamma#0: " + ca_error,
      }));
  EXPECT_EQ(beta.Calls() + gamma.Calls(), 0);
}

TEST(FleetTest, SingleTargetUseThroughTheFleet) {
  Cluster alpha("alpha", 1), beta("beta", 1);
  std::unique_ptr<Fleet> fleet = MakeFleet({beta.Context(), alpha.Context()});
  std::vector<ContextTarget> targets = fleet->Targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], (ContextTarget{"alpha", alpha.Context().endpoints[0]}));
  EXPECT_EQ(targets[1], (ContextTarget{"beta", beta.Context().endpoints[0]}));

  for (const ContextTarget& target : targets) {
    Expected<std::shared_ptr<grpc::Channel>> channel = fleet->Connection(target);
    ASSERT_TRUE(channel) << channel.error().message();
    auto [request, cancel] = fleet->RequestContext(Context::Background());
    Expected<GetStatusResponse> status = GetStatus(request, target.target, *channel);
    cancel();
    ASSERT_TRUE(status) << target.context << ": " << status.error().message();
    EXPECT_EQ(status->status().hostname(), target.context + "-0");
  }
  // A target of one context on another's channel: the other CA refuses it.
  Expected<std::shared_ptr<grpc::Channel>> crossed =
      fleet->Connection({"alpha", beta.Context().endpoints[0]});
  ASSERT_TRUE(crossed) << crossed.error().message();
  auto [request, cancel] = fleet->RequestContext(Context::Background());
  EXPECT_FALSE(GetStatus(request, "", *crossed));
  cancel();

  EXPECT_EQ(fleet->Connection({"delta", "10.0.0.5"}).error().message(),
            "client context \"delta\" is not selected");
  EXPECT_TRUE(fleet->Close().ok());
  EXPECT_TRUE(fleet->Close().ok());
  EXPECT_EQ(fleet->Connection(targets[0]).error().message(), "client factory is closed");
}

TEST(FleetTest, OneContextFailsAsItsFactoryWould) {
  Cluster alpha("alpha", 1), other("other", 0);
  clientconfig::ResolvedContext mismatched = alpha.Context();
  mismatched.certificate = absl::Base64Escape(other.operator_certificate().chain_pem);
  struct Case {
    std::string name;
    FleetOptions fleet;
    FactoryOptions factory;
  };
  const std::vector<Case> cases = {
      {"mismatched key", {.contexts = {mismatched}}, {.context = mismatched}},
      {"negative timeout",
       {.contexts = {alpha.Context()}, .timeout = absl::Seconds(-1)},
       {.context = alpha.Context(), .timeout = absl::Seconds(-1)}},
      {"negative timeout, several contexts",
       {.contexts = {alpha.Context(), mismatched}, .timeout = absl::Seconds(-1)},
       {.context = alpha.Context(), .timeout = absl::Seconds(-1)}},
      {"fingerprint",
       {.contexts = {alpha.Context()}, .maintenance = true, .fingerprint = "zz"},
       {.context = alpha.Context(), .maintenance = true, .fingerprint = "zz"}},
  };
  for (const Case& c : cases) {
    Expected<std::unique_ptr<Fleet>> fleet = NewFleet(c.fleet);
    Expected<std::unique_ptr<Factory>> factory = NewFactory(c.factory);
    ASSERT_FALSE(fleet) << c.name;
    ASSERT_FALSE(factory) << c.name;
    EXPECT_EQ(fleet.error().message(), factory.error().message()) << c.name;
  }
}

// Targets are sorted; a rollout takes them as given: the contexts in the
// order selected, each one's nodes (else endpoints) as listed.
TEST(FleetTest, TargetsSortedAndAsGiven) {
  std::vector<clientconfig::ResolvedContext> contexts(3);
  contexts[0].name = "b";
  contexts[0].endpoints = {"e:1"};
  contexts[0].nodes = {"n2:1", "n1:1"};
  contexts[1].name = "a";
  contexts[1].endpoints = {"z:1", "y:1"};
  contexts[2].name = "c";
  contexts[2].endpoints = {"x:1"};
  std::unique_ptr<Fleet> fleet = MakeFleet(contexts);
  const std::vector<ContextTarget> sorted = {
      {"a", "y:1"}, {"a", "z:1"}, {"b", "n1:1"}, {"b", "n2:1"}, {"c", "x:1"}};
  const std::vector<ContextTarget> given = {
      {"b", "n2:1"}, {"b", "n1:1"}, {"a", "z:1"}, {"a", "y:1"}, {"c", "x:1"}};
  EXPECT_EQ(fleet->Targets(), sorted);
  EXPECT_EQ(fleet->TargetsAsGiven(), given);
}

TEST(FleetTest, EachContextReleasesItsOwnChannels) {
  // Two contexts whose targets are the same socket: each has a channel of
  // its own, and each is released after its context's last call.
  testing::TempDir dir("nimb-fleet");
  const std::string path = dir.Path("m.sock");
  auto server = testing::StartNamedMachine({"unix:" + path}, grpc::InsecureServerCredentials(),
                                           {.hostname = "m"});
  std::vector<clientconfig::ResolvedContext> contexts(2);
  contexts[0].name = "a";
  contexts[1].name = "b";
  for (auto& context : contexts) context.endpoints = {"unix://" + path};
  std::unique_ptr<Fleet> fleet = MakeFleet(contexts);

  auto results = FanOut(Context::Background(), *fleet, 1, GetStatus);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& result : results) EXPECT_FALSE(result.err) << result.err.message();
  EXPECT_EQ(results[0].context, "a");
  EXPECT_EQ(results[1].context, "b");
  // Released channels close their sockets in the background.
  absl::Time end = absl::Now() + absl::Seconds(10);
  while (testing::ServerConnections(path) > 0 && absl::Now() < end) {
    absl::SleepFor(absl::Milliseconds(5));
  }
  EXPECT_EQ(testing::ServerConnections(path), 0) << "before the fleet closes";
  EXPECT_TRUE(fleet->Close().ok());
}

}  // namespace
}  // namespace nimb::client
