// network, get-config, diff-config and apply-config --dry-run run as the real
// binary against in-process machines, once over Unix sockets and once over
// loopback TCP with mutual TLS, and are checked as a user sees them: output,
// messages and exit statuses.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "machine/v1alpha1/machine.grpc.pb.h"
#include "src/machineconfig/config.h"
#include "src/pki/certificates.h"
#include "src/testing/fake_machine.h"
#include "src/testing/nimbctl.h"
#include "src/testing/output_lines.h"
#include "src/testing/servers.h"
#include "src/testing/subprocess.h"
#include "src/testing/temp_dir.h"

namespace nimb::cli {
namespace {

using testing::SubprocessResult;

namespace mv = machine::v1alpha1;
namespace mc = machineconfig;

// What one machine answers; `failure`, when set, answers every call.
struct Answers {
  // OK, the default, means no failure. Configure copies this status into the network,
  // configuration and validation replies, next to their payloads.
  grpc::Status failure = grpc::Status::OK;
  mv::NetworkStatus network;
  // Served as it stands, never parsed here, so a test can give text that is no loadable
  // configuration or that lacks its last line break.
  std::string config_yaml;
  bool redacted = false;
  // Pairs of field and description; an empty list makes the document valid. An empty field stands
  // for a violation of the whole document.
  std::vector<std::pair<std::string, std::string>> violations;
};

// The fake machine's replies for `a`; ApplyConfiguration always succeeds.
void Configure(testing::FakeMachine& machine, const Answers& a) {
  mv::GetNetworkStatusResponse network;
  *network.mutable_status() = a.network;
  mv::GetConfigurationResponse configuration;
  configuration.set_yaml(a.config_yaml);
  configuration.set_redacted(a.redacted);
  mv::ValidateConfigurationResponse validation;
  for (const auto& [field, description] : a.violations) {
    common::v1alpha1::FieldViolation& v = *validation.add_violations();
    v.set_field(field);
    v.set_description(description);
  }
  // Puts the failure status on top of a payload, so a failing machine's reply still carries its
  // message. The reference to `a` is used just while Configure runs, since the replies are built
  // in the calls below.
  auto answer = [&a](const google::protobuf::Message& response) {
    testing::Reply reply = testing::Reply::Of(response);
    reply.status = a.failure;
    return reply;
  };
  machine.On("GetNetworkStatus", answer(network))
      .On("GetConfiguration", answer(configuration))
      .On("ValidateConfiguration", answer(validation))
      .On("ApplyConfiguration", testing::Reply{});
}

// The calls a machine took that read or check, not apply.
int Calls(const testing::FakeMachine& machine) {
  // ApplyConfiguration stays out of the sum; the dry-run test checks that count by itself.
  return machine.calls("GetNetworkStatus") + machine.calls("GetConfiguration") +
         machine.calls("ValidateConfiguration");
}

// The parameter of each test. It decides in AddMachine where a machine listens and with which
// credentials, and in Nimbctl whether the client configuration carries certificates.
enum class Transport { kUnixSocket, kMutualTls };

// Gives gtest the suffix of each test's name, as in NetworkRowsPerInterface/UnixSocket. The
// suffixes must differ from each other and hold just letters and digits (or underscores).
std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::kUnixSocket ? "UnixSocket" : "MutualTls";
}

// A test first adds its machines with AddMachine, then runs Nimbctl, which writes a client
// configuration from what was added. The generated document and the CA are shared by the whole
// suite, while machines, targets and contexts belong to one test.
class MachineApiTest : public ::testing::TestWithParam<Transport> {
 protected:
  // One generated machine configuration for all tests, as a user makes it.
  static void SetUpTestSuite() {
    // Gtest runs this once for the instantiated suite, so both transports read the same generated
    // files. Tests must not change them.
    suite_dir_ = new testing::TempDir("nimbctl-machine-api");
    testing::GenerateAlphaCluster(suite_dir_->Path("gen"));
    // Signs the server certificates in AddMachine and the client certificates in Nimbctl, which is
    // why each side accepts the other. The socket runs don't use it.
    ca_ = new pki::CertificateAuthority(*pki::GenerateIssuingCA("test fleet CA", absl::Now()));
  }
  static void TearDownTestSuite() {
    delete suite_dir_;
    delete ca_;
  }

  // Also the name that diff-config prints in its "+++" header, so the diff test compares with this
  // exact path.
  static std::string DocumentPath() { return suite_dir_->Path("gen/machine.yaml"); }
  static std::string Document() { return testing::ReadFileText(DocumentPath()); }
  // Parsed anew on each call, so a test may change the result without touching another test's
  // copy.
  static mc::MachineConfig Config() { return *mc::Load(Document()); }
  // Turns a changed configuration back into text, to be served as a machine's config_yaml.
  static std::string Yaml(const mc::MachineConfig& config) { return *mc::Marshal(&config); }

  // Starts a machine with `answers` in the client context `context`;
  // returns its target.
  std::string AddMachine(const std::string& name, Answers answers,
                         const std::string& context = "test") {
    // A name may be added once per test: a second machine under the same name would destroy the
    // first, yet leave the first one's target listed in contexts_.
    std::string target;
    if (GetParam() == Transport::kUnixSocket) {
      // The path is fixed by the name before the server starts, so over sockets the targets sort
      // as the names do.
      target = "unix://" + dir_ + "/" + name;
      machines_[name] = std::make_unique<testing::FakeMachine>(std::vector<std::string>{target},
                                                               grpc::InsecureServerCredentials());
    } else {
      pki::IssuedCertificate server = *pki::IssueServerCertificate(
          ca_->cert_pem, ca_->key_pem, name, {"localhost"}, {"127.0.0.1"}, absl::Now());
      // Port 0 lets the system pick a free port, so parallel runs don't collide. The real port is
      // known only once the server is up, hence the target is read back from the machine.
      machines_[name] = std::make_unique<testing::FakeMachine>(
          std::vector<std::string>{"127.0.0.1:0"},
          testing::TlsServerCredentials(server.chain_pem, server.key_pem, ca_->cert_pem));
      target = machines_[name]->target();
    }
    // The replies go in after the server has started; calls come only when the test runs Nimbctl.
    Configure(*machines_[name], answers);
    targets_[name] = target;
    // Targets keep the order in which they were added, which need not be the order nimbctl prints
    // them in.
    contexts_[context].push_back(target);
    return target;
  }

  // Runs nimbctl against the machines added so far, one client context
  // each as they were added ("test" the current one), with the fleet's
  // credentials when they speak TLS.
  SubprocessResult Nimbctl(std::vector<std::string> args, std::string stdin_data = "") {
    // Written anew on each run, so machines added between two runs of one test are part of the
    // second.
    std::string config_path = dir_ + "/nimbconfig";
    {
      // The inner block closes the file, and so flushes it, before nimbctl starts and reads it.
      std::ofstream file(config_path);
      file << "context: test\ncontexts:\n";
      for (const auto& [context, targets] : contexts_) {
        file << "  " << context << ":\n    endpoints:\n";
        for (const std::string& target : targets) file << "      - \"" << target << "\"\n";
        if (GetParam() == Transport::kMutualTls) {
          // A new certificate for each context on each run, signed by the CA that the machines
          // were given.
          pki::IssuedCertificate client = *pki::GenerateClientCertificate(
              ca_->cert_pem, ca_->key_pem, "admin", {"nimb:admins"}, absl::Now());
          // PEM text spans several lines; as Base64 it fits into one plain YAML value.
          file << "    ca: " << absl::Base64Escape(ca_->cert_pem) << "\n";
          file << "    crt: " << absl::Base64Escape(client.chain_pem) << "\n";
          file << "    key: " << absl::Base64Escape(client.key_pem) << "\n";
        }
      }
    }
    return testing::RunNimbctl(std::move(args), config_path, dir_, std::move(stdin_data));
  }

  // The machines' names in the order nimbctl lists their targets.
  std::vector<std::string> InTargetOrder() const {
    std::vector<std::string> names;
    for (const auto& [name, target] : targets_) names.push_back(name);
    std::sort(names.begin(), names.end(), [this](const std::string& a, const std::string& b) {
      return targets_.at(a) < targets_.at(b);
    });
    return names;
  }

  static testing::TempDir* suite_dir_;
  static pki::CertificateAuthority* ca_;
  // Must stay above dir_, which is initialised from it, and above machines_: members are destroyed
  // in reverse, so the servers stop before the directory with their sockets goes.
  testing::TempDir temp_{"nimbctl-machine-api"};
  const std::string dir_ = temp_.path();
  std::map<std::string, std::unique_ptr<testing::FakeMachine>> machines_;
  // From machine name to target, over all contexts. Tests look up with operator[], which would
  // quietly insert an empty target for a misspelt name.
  std::map<std::string, std::string> targets_;
  // A sorted map, so the contexts are written by name: "other" comes before "test" whichever was
  // added first.
  std::map<std::string, std::vector<std::string>> contexts_;
};

testing::TempDir* MachineApiTest::suite_dir_ = nullptr;
pki::CertificateAuthority* MachineApiTest::ca_ = nullptr;

// Runs each TEST_P of the fixture twice, once per transport.
INSTANTIATE_TEST_SUITE_P(Transports, MachineApiTest,
                         ::testing::Values(Transport::kUnixSocket, Transport::kMutualTls),
                         TransportName);

// An empty hardware address is the same as an unset one in proto3; the table shows it as "-".
mv::NetworkInterfaceStatus Interface(std::string name, bool up, std::string hardware_address,
                                     std::vector<std::string> addresses) {
  mv::NetworkInterfaceStatus interface;
  interface.set_name(std::move(name));
  interface.set_link_up(up);
  interface.set_hardware_address(std::move(hardware_address));
  for (std::string& address : addresses) interface.add_addresses(std::move(address));
  return interface;
}

// One machine with everything, one with nothing and one that fails, in a single run: the failure
// must not keep the other rows from being printed.
TEST_P(MachineApiTest, NetworkRowsPerInterface) {
  Answers many;  // interfaces kept in the machine's order, not sorted
  *many.network.add_interfaces() =
      Interface("eth1", true, "52:54:00:12:34:56", {"10.0.0.5/24", "fe80::1/64", "10.0.0.6/24"});
  *many.network.add_interfaces() = Interface("lo", true, "", {"127.0.0.1/8"});
  *many.network.add_interfaces() = Interface("eth\t0\n", false, "52:54:00:ab:cd:ef", {});
  // Gateway and DNS belong to the machine, not to an interface, so the expected rows repeat them
  // for each interface.
  many.network.set_default_gateway("10.0.0.1");
  many.network.add_dns_servers("10.0.0.2");
  many.network.add_dns_servers("10.0.0.3");
  Answers none;  // no interfaces, no gateway, no DNS
  Answers failing;
  // The line break tells the two forms of the message apart that standard error is checked for
  // below.
  failing.failure = grpc::Status(grpc::StatusCode::UNAVAILABLE, "network\nstack down");

  const std::string m = AddMachine("many", many);
  const std::string n = AddMachine("none", none);
  const std::string f = AddMachine("failing", failing);
  SubprocessResult r = Nimbctl({"network"});

  // One failed target out of three is enough for status 1.
  EXPECT_EQ(r.exit_code, 1);
  std::vector<std::string> lines = {
      "TARGET\tINTERFACE\tLINK\tHARDWARE ADDRESS\tADDRESSES\tGATEWAY\tDNS"};
  for (const std::string& name : InTargetOrder()) {
    if (name == "many") {
      lines.push_back(m +
                      "\teth1\tup\t52:54:00:12:34:56\t10.0.0.5/24,fe80::1/64,10.0.0.6/24\t10.0.0.1"
                      "\t10.0.0.2,10.0.0.3");
      lines.push_back(m + "\tlo\tup\t-\t127.0.0.1/8\t10.0.0.1\t10.0.0.2,10.0.0.3");
      // The interface name "eth\t0\n" becomes "eth 0": a raw tab would open a new column and a raw
      // line break a new row.
      lines.push_back(m + "\teth 0\tdown\t52:54:00:ab:cd:ef\t-\t10.0.0.1\t10.0.0.2,10.0.0.3");
    } else if (name == "none") {
      // Four dashes for the interface cells, then two for the missing gateway and DNS servers. The
      // failing machine adds no row.
      lines.push_back(n + "\t-\t-\t-\t-\t-\t-");
    }
  }
  EXPECT_EQ(r.out, testing::Table(lines));
  // The failure shows twice: first as the target's own line, with the line break folded to a
  // space, then as the command's final error, which keeps the message as sent.
  EXPECT_EQ(r.err, absl::StrCat(f, ": Unavailable: network stack down\n", f,
                                ": rpc error: code = Unavailable desc = network\nstack down\n"));
}

TEST_P(MachineApiTest, NetworkRowsOfSeveralContextsEachNameTheirContext) {
  Answers two;
  *two.network.add_interfaces() = Interface("eth0", true, "52:54:00:12:34:56", {"10.0.0.5/24"});
  *two.network.add_interfaces() = Interface("lo", true, "", {"127.0.0.1/8"});
  two.network.set_default_gateway("10.0.0.1");
  Answers none;
  const std::string t = AddMachine("two", two, "test");
  const std::string n = AddMachine("none", none, "other");

  SubprocessResult r = Nimbctl({"--context", "*", "network"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // With several contexts selected a CONTEXT column comes first, and "other" precedes "test"
  // although it was added second.
  EXPECT_EQ(r.out,
            testing::Table({
                "CONTEXT\tTARGET\tINTERFACE\tLINK\tHARDWARE ADDRESS\tADDRESSES\tGATEWAY\tDNS",
                "other\t" + n + "\t-\t-\t-\t-\t-\t-",
                "test\t" + t + "\teth0\tup\t52:54:00:12:34:56\t10.0.0.5/24\t10.0.0.1\t-",
                "test\t" + t + "\tlo\tup\t-\t127.0.0.1/8\t10.0.0.1\t-",
            }));
  EXPECT_EQ(r.err, "");
}

TEST_P(MachineApiTest, GetConfigWritesTheDocumentUnchanged) {
  struct Case {
    const char* name;
    bool redacted;
    std::string err;
  };
  const Case cases[] = {
      {"redacted", true, "note: the machine redacted the secrets in this configuration\n"},
      {"complete", false, ""},
  };
  for (const Case& c : cases) {
    Answers answers;
    // The comment line and the missing final newline would be lost if nimbctl parsed the document
    // and wrote it again.
    answers.config_yaml = "# as the machine keeps it\nkind: MachineConfig\nno final newline";
    answers.redacted = c.redacted;
    AddMachine(c.name, answers);
    // Machines of earlier cases stay in the client configuration, so -n has to narrow the run to
    // one target.
    SubprocessResult r = Nimbctl({"get-config", "-n", targets_[c.name]});
    EXPECT_EQ(r.exit_code, 0) << c.name << r.err;
    EXPECT_EQ(r.out, answers.config_yaml) << c.name;
    // The note goes to standard error, so that redirected output holds the document alone.
    EXPECT_EQ(r.err, c.err) << c.name;
  }

  Answers failing;
  failing.failure = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not for you");
  AddMachine("failing", failing);
  SubprocessResult r = Nimbctl({"get-config", "-n", targets_["failing"]});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // With a single target the error carries no target prefix.
  EXPECT_EQ(r.err, "rpc error: code = PermissionDenied desc = not for you\n");

  // Without -n the targets are all three machines added so far: redacted, complete and failing.
  SubprocessResult two = Nimbctl({"get-config"});
  EXPECT_EQ(two.exit_code, 1);
  EXPECT_EQ(two.err, "get-config requires exactly one target, got 3\n");
  // The one call is that of the run with -n; the refused run asked no machine.
  EXPECT_EQ(Calls(*machines_["failing"]), 1);
}

TEST_P(MachineApiTest, DiffConfigPerTarget) {
  const mc::MachineConfig local = Config();
  // The search for leaked secrets further down skips empty strings, so without these two checks it
  // could pass while testing nothing.
  ASSERT_FALSE(local.security.api.cluster_token.empty());
  ASSERT_FALSE(local.security.api.issuing_ca.private_key.empty());

  mc::MachineConfig renamed = local;
  renamed.machine.hostname = "old-name";
  mc::MachineConfig other_secrets = local;
  other_secrets.security.api.cluster_token = "machine-token";
  other_secrets.security.api.issuing_ca.private_key = "machine-key";
  other_secrets.k3s.token = "machine-k3s-token";
  // Starts from the differing secrets and overwrites all three, as a machine does that hides them
  // in its answer.
  mc::MachineConfig redacted = other_secrets;
  redacted.security.api.cluster_token = redacted.security.api.issuing_ca.private_key =
      redacted.k3s.token = "REDACTED";

  struct Case {
    std::string name;
    std::string yaml;
    bool redacted;
    // Nothing but the verdict line, or the diff's lines after its headers.
    std::string in_sync_or_hunks;
  };
  const std::vector<Case> cases = {
      {"same", Document(), false, "in sync"},
      {"secrets-redacted", Yaml(redacted), true, "in sync"},
      {"renamed", Yaml(renamed), false,
       "@@ -4,7 +4,7 @@\n     name: node-a\n     cluster: alpha\n machine:\n"
       "-    hostname: old-name\n+    hostname: node-a\n     network:\n         interfaces:\n"},
      {"secrets-differ", Yaml(other_secrets), false, ""},
  };
  for (const Case& c : cases) {
    Answers answers;
    answers.config_yaml = c.yaml;
    answers.redacted = c.redacted;
    AddMachine(c.name, answers);
  }
  Answers unloadable;
  // The key given twice makes decoding fail, so this machine ends up as a failure on standard
  // error and not as a difference.
  unloadable.config_yaml = "kind: MachineConfig\nkind: twice\n";
  const std::string u = AddMachine("unloadable", unloadable);
  Answers failing;
  failing.failure = grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone");
  const std::string f = AddMachine("failing", failing);

  SubprocessResult r = Nimbctl({"diff-config", "-f", DocumentPath()});
  EXPECT_EQ(r.exit_code, 1);

  // The verdicts come in target order, one diff or line per machine.
  size_t position = 0;
  for (const std::string& name : InTargetOrder()) {
    const std::string& target = targets_[name];
    auto it =
        std::find_if(cases.begin(), cases.end(), [&](const Case& c) { return c.name == name; });
    // The unloadable and the failing machine have no verdict; their lines on standard error are
    // checked at the end.
    if (it == cases.end()) continue;
    std::string expected_start =
        it->in_sync_or_hunks == "in sync"
            ? target + ": in sync\n"
            : absl::StrCat("--- ", target, "\n+++ ", DocumentPath(), "\n", it->in_sync_or_hunks);
    // Searching from the end of the previous match makes the test fail when the verdicts come in
    // another order.
    size_t found = r.out.find(expected_start, position);
    ASSERT_NE(found, std::string::npos) << name << "\n" << r.out;
    position = found + expected_start.size();
  }
  // A secret differs without being shown, from either side.
  EXPECT_NE(r.out.find("-        clusterToken: <redacted, different>\n+        clusterToken: "
                       "<redacted>\n"),
            std::string::npos)
      << r.out;
  // Secrets of both sides are looked for. Of the generated key a slice of 20 characters from
  // offset 40 is enough, since text that spans lines would be indented in YAML and not match as a
  // whole. The substr call throws if the key is shorter than 40.
  for (const std::string& secret :
       {local.security.api.cluster_token, local.security.api.issuing_ca.private_key.substr(40, 20),
        local.k3s.token, other_secrets.security.api.cluster_token,
        other_secrets.security.api.issuing_ca.private_key, other_secrets.k3s.token}) {
    // Finding an empty string succeeds at position 0, which would look like a leak.
    if (secret.empty()) continue;
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(r.err.find(f + ": Unavailable: gone\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(u + ": Unknown: load the machine's configuration: decode machine "
                           "configuration: "),
            std::string::npos)
      << r.err;
  // A machine that differs is also named on standard error, while one in sync leaves no trace
  // there.
  EXPECT_NE(r.err.find(targets_["renamed"] + ": configuration differs\n"), std::string::npos);
  EXPECT_EQ(r.err.find(targets_["same"]), std::string::npos) << r.err;
}

TEST_P(MachineApiTest, DiffConfigExitStatuses) {
  Answers same;
  same.config_yaml = Document();
  AddMachine("same", same);
  // Without -f the local document is read from standard input, as it is with "-f -" below.
  SubprocessResult in_sync = Nimbctl({"diff-config"}, Document());
  EXPECT_EQ(in_sync.exit_code, 0) << in_sync.err;
  EXPECT_EQ(in_sync.out, targets_["same"] + ": in sync\n");
  EXPECT_EQ(in_sync.err, "");

  // An invalid document is refused before any machine is asked.
  SubprocessResult invalid = Nimbctl({"diff-config", "-f", "-"}, "kind: Wrong\n");
  // An invalid document gives 2, apart from the 1 of a machine that fails.
  EXPECT_EQ(invalid.exit_code, 2);
  EXPECT_TRUE(invalid.err.ends_with("machine configuration is invalid\n")) << invalid.err;
  // Still the single call of the run in sync.
  EXPECT_EQ(Calls(*machines_["same"]), 1);
}

TEST_P(MachineApiTest, DryRunValidatesOnTheMachinesAndAppliesNothing) {
  Answers valid;
  Answers invalid;
  // The expected cell shows both rules: the tab turns into a space, and a violation without a
  // field is written as its description alone, with no leading colon.
  invalid.violations = {{"machine.hostname", "must be\ta DNS name"}, {"", "whole document"}};
  Answers failing;
  failing.failure = grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone");
  struct Case {
    const char* name;
    std::vector<std::string> machines;
    int exit_code;
  };
  // The order matters: machines stay for the rest of the test, so each case must list those of the
  // case before and may only add to them.
  const Case cases[] = {
      {"all valid", {"valid"}, 0},
      {"violations", {"valid", "invalid"}, 2},
      {"a failure outranks violations", {"valid", "invalid", "failing"}, 1},
  };
  const std::map<std::string, Answers> answers = {
      {"valid", valid}, {"invalid", invalid}, {"failing", failing}};
  for (const Case& c : cases) {
    for (const std::string& name : c.machines) {
      // Adding "valid" again would replace its server and its call counts, and list a second
      // target for it.
      if (!targets_.contains(name)) AddMachine(name, answers.at(name));
    }
    SubprocessResult r = Nimbctl({"apply-config", "--dry-run", "-f", DocumentPath()});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.err;
    std::vector<std::string> lines = {"TARGET\tVALID\tVIOLATIONS"};
    for (const std::string& name : InTargetOrder()) {
      if (name == "valid") lines.push_back(targets_[name] + "\ttrue\t-");
      if (name == "invalid") {
        lines.push_back(targets_[name] +
                        "\tfalse\tmachine.hostname: must be a DNS name; whole document");
      }
    }
    EXPECT_EQ(r.out, testing::Table(lines)) << c.name;
    // Holds from the second case on, once the invalid machine has been added.
    if (targets_.contains("invalid")) {
      EXPECT_NE(r.err.find(targets_["invalid"] + ": machine configuration is invalid\n"),
                std::string::npos)
          << c.name << "\n"
          << r.err;
    }
  }
  // The machine gets the file's text as it is, not a rewritten form of the parsed configuration.
  EXPECT_EQ(machines_["valid"]
                ->LastRequest<mv::ValidateConfigurationRequest>("ValidateConfiguration")
                .yaml(),
            Document());
  for (const auto& [name, machine] : machines_) {
    EXPECT_EQ(machine->calls("ApplyConfiguration"), 0) << name;
  }

  // The local checks come first, exactly as without --dry-run.
  SubprocessResult refused = Nimbctl({"apply-config", "--dry-run"}, "kind: Wrong\n");
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.out, "");
  // One validation in each of the three cases; the refused document adds none.
  EXPECT_EQ(Calls(*machines_["valid"]), 3);
}

}  // namespace
}  // namespace nimb::cli
