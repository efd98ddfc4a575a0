// -o json and -o yaml of every command that prints results, run as the real
// binary against machines served over loopback TCP with mutual TLS: each
// element's value parses back with protobuf's JSON parser into the message
// the machine sent, failures carry the code and message of their failure
// line, standard error and exit status stay those of the table, and the
// YAML document loads to the same values as the JSON.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "cluster/v1alpha1/cluster.grpc.pb.h"
#include "google/protobuf/util/field_comparator.h"
#include "google/protobuf/util/json_util.h"
#include "google/protobuf/util/message_differencer.h"
#include "machine/v1alpha1/machine.grpc.pb.h"
#include "src/buildinfo/info.h"
#include "src/pki/certificates.h"
#include "src/testing/canned_machine.h"
#include "src/testing/fake_machine.h"
#include "src/testing/misbehaving_servers.h"
#include "src/testing/nimbctl.h"
#include "src/testing/output_lines.h"
#include "src/testing/output_values.h"
#include "src/testing/servers.h"
#include "src/testing/subprocess.h"
#include "src/testing/temp_dir.h"

namespace nimb::cli {
namespace {

using testing::RunSubprocess;
using testing::SubprocessOptions;
using testing::SubprocessResult;

namespace mv = machine::v1alpha1;
namespace cv = cluster::v1alpha1;
namespace pb = google::protobuf;
using testing::AnswerWith;
using testing::CannedAnswers;
using testing::FailureLine;
using testing::LoadJson;
using testing::LoadYaml;
using testing::SameValue;
using testing::TlsServerCredentials;

// Used both as the address the machines listen on and as the IP address in their certificate. The
// two must agree, or the client refuses the connection.
constexpr char kLoopback[] = "127.0.0.1";

// A status answer whose host name holds bytes that are not UTF-8; every
// other call of this machine is unimplemented.
void ConfigureGarbled(testing::FakeMachine& machine) {
  machine.On("GetStatus", testing::Reply{.messages = {testing::StatusWithInvalidUtf8()}});
}

// Everything a machine can put in its answers that a machine-readable form
// could get wrong: undeclared enumeration numbers, counters of 2^63 and
// more, NaN and infinities, timestamps, texts with line breaks and tabs.
CannedAnswers RichAnswers() {
  // CanonicalFormsOfTheTrickyFigures looks for several of these values as literal text, so a
  // change here needs one there.
  CannedAnswers a;
  mv::MachineStatus* status = a.status.mutable_status();
  status->set_node_id("node-a");
  // JSON has to escape both characters; raw ones inside a string would not parse.
  status->set_hostname("a\tb\nc");
  // Proto3 enumerations keep unknown numbers, and JSON prints them as numbers: "stage":9.
  status->set_stage(static_cast<mv::MachineStage>(9));
  status->set_ready(true);
  status->mutable_observed_at()->set_seconds(1785505315);
  // 5000 nanoseconds are 5 microseconds, so the printed time ends in .000005Z, with six digits and
  // not nine.
  status->mutable_observed_at()->set_nanos(5000);
  common::v1alpha1::Condition* condition = status->add_conditions();
  condition->set_type("Disk");
  // Text that YAML would load as a boolean if it were written without quotes. The interface named
  // "true" and the warning "null" below serve the same end.
  condition->set_reason("true");
  condition->set_severity(static_cast<common::v1alpha1::ConditionSeverity>(7));
  a.status.mutable_capabilities()->set_apply_configuration(true);

  mv::Metrics* metrics = a.metrics.mutable_metrics();
  // JSON has no numbers for NaN and the infinities, so protobuf writes them as strings. The NaN is
  // also why SameMessage needs its special comparator.
  metrics->mutable_cpu()->set_usage_ratio(std::numeric_limits<double>::quiet_NaN());
  metrics->mutable_cpu()->set_load_1(std::numeric_limits<double>::infinity());
  metrics->mutable_cpu()->set_load_5(-std::numeric_limits<double>::infinity());
  // YAML output has to write this as 1.0e-05: loaders that follow YAML 1.1 take a number with an
  // exponent but no point for a string.
  metrics->mutable_cpu()->set_load_15(1e-05);
  metrics->mutable_memory()->set_total_bytes(std::numeric_limits<uint64_t>::max());
  metrics->mutable_memory()->set_available_bytes(uint64_t{1} << 63);
  mv::DiskMetrics* disk = metrics->add_disks();
  disk->set_device("sda");
  disk->set_mount_point("/");
  // 2^63 + 1 is 9223372036854775809. It overflows a signed 64-bit integer, and a double would
  // round it to 2^63, so a lost last digit shows up as a wrong value.
  disk->set_read_bytes_total((uint64_t{1} << 63) + 1);
  // A disk with nothing set, to show that default values are printed ("device":"",
  // "totalBytes":"0") and not left out.
  metrics->add_disks();

  a.version.mutable_version()->set_version("1.0");
  // Unquoted, YAML could load this as the hexadecimal number 31 instead of the text.
  a.version.mutable_version()->set_revision("0x1F");
  a.version.mutable_version()->mutable_build_time()->set_seconds(1785505315);
  mv::NetworkStatus* network = a.network.mutable_status();
  mv::NetworkInterfaceStatus* eth = network->add_interfaces();
  eth->set_name("eth0");
  eth->set_hardware_address("52:54:00:12:34:56");
  eth->set_link_up(true);
  eth->add_addresses("10.0.0.5/24");
  eth->add_addresses("fe80::1/64");
  network->add_interfaces()->set_name("true");
  network->add_dns_servers("10.0.0.2");
  network->mutable_observed_at()->set_seconds(1785505315);
  a.apply.set_reboot_required(true);
  a.apply.add_warnings("null");
  a.apply.add_warnings("two\nlines");
  common::v1alpha1::FieldViolation* violation = a.validate.add_violations();
  violation->set_field("machine.hostname");
  violation->set_description("is taken");
  a.reboot.set_accepted(true);
  a.shutdown.set_accepted(true);
  a.k3s.mutable_status()->set_phase(static_cast<cv::K3sPhase>(9));
  a.k3s.mutable_status()->set_version("v1.33.3+k3s1");
  return a;
}

// One command: its arguments, the name of its values, and the message of a
// machine's answers that each element shows (nullptr when absent).
struct CommandCase {
  std::vector<std::string> args;
  // The key under which an element holds its value. It can differ from the command's words: "k3s
  // status" uses "k3sStatus".
  std::string kind;
  // Returns a pointer into the answers it is given, so they must outlive its use; the fixture owns
  // them for the whole test.
  std::function<const pb::Message*(const CannedAnswers&)> shown;
};

// Protobuf getters return a default instance for an unset field, never null, so absence has to be
// passed in from the has_ accessor.
const pb::Message* Present(bool has, const pb::Message& message) {
  return has ? &message : nullptr;
}

// For reboot, shutdown and apply-config the value is the whole response, which can't be absent;
// the others show one field of it.
const CommandCase kCommands[] = {
    {{"status"},
     "status",
     [](const CannedAnswers& a) { return Present(a.status.has_status(), a.status.status()); }},
    {{"metrics"},
     "metrics",
     [](const CannedAnswers& a) { return Present(a.metrics.has_metrics(), a.metrics.metrics()); }},
    {{"version", "--remote"},
     "version",
     [](const CannedAnswers& a) { return Present(a.version.has_version(), a.version.version()); }},
    {{"network"},
     "network",
     [](const CannedAnswers& a) { return Present(a.network.has_status(), a.network.status()); }},
    {{"reboot"}, "reboot", [](const CannedAnswers& a) -> const pb::Message* { return &a.reboot; }},
    {{"shutdown"},
     "shutdown",
     [](const CannedAnswers& a) -> const pb::Message* { return &a.shutdown; }},
    {{"apply-config"},
     "apply",
     [](const CannedAnswers& a) -> const pb::Message* { return &a.apply; }},
    {{"k3s", "status"},
     "k3sStatus",
     [](const CannedAnswers& a) { return Present(a.k3s.has_status(), a.k3s.status()); }},
};

// Equal field by field, a NaN equal to a NaN.
bool SameMessage(const pb::Message& a, const pb::Message& b) {
  // The differencer keeps a bare pointer to the comparator and doesn't own it, so the comparator
  // is declared first and destroyed last.
  pb::util::DefaultFieldComparator comparator;
  // By default NaN differs from itself, and the metrics of RichAnswers would not even equal their
  // own copy.
  comparator.set_treat_nan_as_equal(true);
  pb::util::MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  return differencer.Compare(a, b);
}

// Turns a piece of parsed output back into JSON text, from which JsonStringToMessage can fill the
// typed message.
std::string Json(const pb::Value& value) {
  std::string json;
  EXPECT_TRUE(pb::util::MessageToJsonString(value, &json).ok());
  return json;
}

// Each test has its own CA, certificates and machines. Serve starts a server, AddMachine also
// records what it answers, and UseTargets writes the client configuration that later Nimbctl runs
// read.
class OutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One instant for all three certificates, so none is issued before the CA that signs it.
    absl::Time now = absl::Now();
    ca_ = *pki::GenerateIssuingCA("output test CA", now);
    client_ =
        *pki::GenerateClientCertificate(ca_.cert_pem, ca_.key_pem, "admin", {"nimb:admins"}, now);
    // One server certificate serves every machine, because they differ by port alone and
    // certificates don't name ports.
    server_ = *pki::IssueServerCertificate(ca_.cert_pem, ca_.key_pem, "machine", {"localhost"},
                                           {kLoopback}, now);
  }
  // Starts a machine served with the fleet's mutual TLS; returns its target.
  std::string Serve(const std::function<void(testing::FakeMachine&)>& configure) {
    // Port 0 lets the system choose, so the target can be asked for only after the machine exists.
    machines_.push_back(std::make_unique<testing::FakeMachine>(
        std::vector<std::string>{absl::StrCat(kLoopback, ":0")},
        TlsServerCredentials(server_.chain_pem, server_.key_pem, ca_.cert_pem)));
    configure(*machines_.back());
    return machines_.back()->target();
  }

  std::string AddMachine(CannedAnswers answers) {
    // Held by pointer, so the address given to the server and to answers_of_ stays the same when
    // the vector grows.
    answers_.push_back(std::make_unique<CannedAnswers>(std::move(answers)));
    const CannedAnswers* a = answers_.back().get();
    std::string target = Serve([a](testing::FakeMachine& machine) { AnswerWith(machine, *a); });
    // Keyed by target, since that is how the output names a machine. Machines started by Serve
    // alone get no entry.
    answers_of_[target] = a;
    return target;
  }

  // Needed before a run that finds its machines through the client configuration. A later call
  // overwrites the file, so its list replaces the earlier one.
  void UseTargets(const std::vector<std::string>& targets) {
    config_path_ = dir_ + "/nimbconfig";
    testing::WriteMutualTlsClientConfig(config_path_, targets, ca_.cert_pem, client_.chain_pem,
                                        client_.key_pem);
  }

  SubprocessResult Nimbctl(std::vector<std::string> args, std::string stdin_data = "") {
    return testing::RunNimbctl(std::move(args), config_path_, dir_, std::move(stdin_data));
  }

  // A valid machine configuration document.
  std::string MachineConfig() {
    // Made by nimbctl itself, so the document always fits the validation rules of the binary under
    // test.
    SubprocessResult gen = Nimbctl({"gen", "config", "--cluster", "alpha", "--name", "node-a",
                                    "--hostname", "node-a", "-o", dir_ + "/gen"});
    EXPECT_EQ(gen.exit_code, 0) << gen.err;
    return testing::ReadFileText(dir_ + "/gen/machine.yaml");
  }

  testing::TempDir temp_{"nimbctl-output"};
  const std::string dir_ = temp_.path();
  std::string config_path_;
  pki::CertificateAuthority ca_;
  pki::IssuedCertificate client_;
  pki::IssuedCertificate server_;
  // Declared before machines_ and so destroyed after it: the servers are gone before the answers
  // they were set up from.
  std::vector<std::unique_ptr<CannedAnswers>> answers_;
  std::map<std::string, const CannedAnswers*> answers_of_;
  std::vector<std::unique_ptr<testing::FakeMachine>> machines_;
};

TEST_F(OutputTest, EveryCommandInJsonAndYamlAgainstRealServers) {
  CannedAnswers failing;
  failing.failure = grpc::Status(grpc::StatusCode::UNAVAILABLE, "down for\nmaintenance");
  // The four machines cover a full answer, an empty one, a failure sent by the machine and a reply
  // that can't be decoded. The last has no entry in answers_of_, because each command is expected
  // to report an error for it.
  std::vector<std::string> targets = {AddMachine(RichAnswers()), AddMachine(CannedAnswers{}),
                                      AddMachine(failing), Serve(ConfigureGarbled)};
  UseTargets(targets);
  // The output comes in target order, and the ports are arbitrary. The client configuration was
  // written before this sort, so the order checked below is nimbctl's own.
  std::sort(targets.begin(), targets.end());
  std::string document = MachineConfig();

  for (const CommandCase& c : kCommands) {
    SCOPED_TRACE(c.args[0]);
    auto run = [&](const std::string& format) {
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"-o", format});
      // Each command gets the document on standard input, though apply-config is the one that
      // needs it.
      return Nimbctl(args, document);
    };
    // The reference for the other two formats: their exit status and standard error must equal
    // this run's.
    SubprocessResult table = run("table");
    SubprocessResult json = run("json");
    SubprocessResult yaml = run("yaml");
    EXPECT_EQ(json.exit_code, table.exit_code);
    EXPECT_EQ(yaml.exit_code, table.exit_code);
    EXPECT_EQ(json.err, table.err);
    EXPECT_EQ(yaml.err, table.err);

    Expected<pb::Value> from_json = LoadJson(json.out);
    ASSERT_TRUE(from_json) << json.out;
    Expected<pb::Value> from_yaml = LoadYaml(yaml.out);
    ASSERT_TRUE(from_yaml) << from_yaml.error().message() << "\n" << yaml.out;
    EXPECT_TRUE(SameValue(*from_json, *from_yaml)) << json.out << "\n" << yaml.out;
    // Exactly one line break ends the JSON: after "]" for most commands, after "}" for version,
    // whose top level is an object.
    EXPECT_TRUE(absl::EndsWith(json.out, "]\n") || absl::EndsWith(json.out, "}\n"));

    pb::ListValue elements = from_json->list_value();
    // Version prints {"client": ..., "servers": [...]}; the servers are then checked like any
    // other command's elements.
    if (c.kind == "version") {
      const pb::Struct& top = from_json->struct_value();
      ASSERT_EQ(top.fields_size(), 2) << json.out;
      common::v1alpha1::VersionInfo client;
      ASSERT_TRUE(pb::util::JsonStringToMessage(Json(top.fields().at("client")), &client).ok());
      EXPECT_TRUE(absl::StartsWith(table.out, "nimbctl " + buildinfo::String(&client) + "\n"));
      elements = top.fields().at("servers").list_value();
    }
    ASSERT_EQ(elements.values_size(), static_cast<int>(targets.size())) << json.out;
    for (int i = 0; i < elements.values_size(); ++i) {
      const auto& fields = elements.values(i).struct_value().fields();
      // The target and one more: either the command's value or "error", never both.
      ASSERT_EQ(fields.size(), 2u) << json.out;
      const std::string& target = fields.at("target").string_value();
      EXPECT_EQ(target, targets[i]);
      if (fields.contains("error")) {
        const auto& error = fields.at("error").struct_value().fields();
        // Joining target, code and message with ": " must rebuild the failure line of the table
        // run, so scripts reading JSON see the same failure as a user does.
        EXPECT_EQ(FailureLine(table.err, target),
                  absl::StrCat(target, ": ", error.at("code").string_value(), ": ",
                               error.at("message").string_value()));
        continue;
      }
      ASSERT_TRUE(fields.contains(c.kind)) << json.out;
      ASSERT_EQ(FailureLine(table.err, target), "") << table.err;
      // The at() throws for a target without recorded answers, so an undecodable reply shown as a
      // value can't pass unnoticed.
      const pb::Message* sent = c.shown(*answers_of_.at(target));
      const pb::Value& shown = fields.at(c.kind);
      // A successful answer without its field is shown as an empty object, not as null and not as
      // an error.
      if (sent == nullptr) {
        EXPECT_EQ(Json(shown), "{}");
        continue;
      }
      // New() makes an empty message of the same concrete type, owned by the caller. Parsing into
      // it rejects field names that the type doesn't have.
      std::unique_ptr<pb::Message> parsed(sent->New());
      ASSERT_TRUE(pb::util::JsonStringToMessage(Json(shown), parsed.get()).ok()) << Json(shown);
      EXPECT_TRUE(SameMessage(*parsed, *sent)) << parsed->DebugString() << "\n"
                                               << sent->DebugString();
    }
  }
}

TEST_F(OutputTest, CanonicalFormsOfTheTrickyFigures) {
  UseTargets({AddMachine(RichAnswers())});
  SubprocessResult metrics = Nimbctl({"metrics", "-o", "json"});
  ASSERT_EQ(metrics.exit_code, 0) << metrics.err;
  // These match the compact JSON form, with no blank after a colon. 64-bit counters stand in
  // quotes, because many JSON readers hold numbers as doubles and are exact only up to 2^53.
  for (const char* canonical :
       {"\"usageRatio\":\"NaN\"", "\"load1\":\"Infinity\"", "\"load5\":\"-Infinity\"",
        "\"totalBytes\":\"18446744073709551615\"", "\"readBytesTotal\":\"9223372036854775809\"",
        "{\"device\":\"\",\"mountPoint\":\"\",\"totalBytes\":\"0\""}) {
    EXPECT_NE(metrics.out.find(canonical), std::string::npos) << canonical << "\n" << metrics.out;
  }
  // RichAnswers sets no time on its metrics. Unlike plain numbers and strings, an unset message
  // field is left out.
  EXPECT_EQ(metrics.out.find("\"observedAt\""), std::string::npos) << "absent stays absent";
  SubprocessResult status = Nimbctl({"status", "-o", "json"});
  for (const char* canonical :
       {"\"stage\":9", "\"severity\":7", "\"observedAt\":\"2026-07-31T13:41:55.000005Z\"",
        "\"hostname\":\"a\\tb\\nc\""}) {
    EXPECT_NE(status.out.find(canonical), std::string::npos) << canonical << "\n" << status.out;
  }
  SubprocessResult yaml = Nimbctl({"metrics", "-o", "yaml"});
  // The counter keeps its quotes so that YAML loads text, as JSON does. Plain NaN is text in YAML
  // too, where the number would be .nan.
  for (const char* quoted :
       {"usageRatio: NaN\n", "totalBytes: \"18446744073709551615\"\n", "load15: 1.0e-05\n"}) {
    EXPECT_NE(yaml.out.find(quoted), std::string::npos) << quoted << "\n" << yaml.out;
  }
}

TEST_F(OutputTest, BadFormatFailsBeforeAnythingIsReadOrOpened) {
  std::string target = AddMachine(RichAnswers());
  // Reading this path would give a different error, so the expected message shows that the format
  // is checked first. The machine is therefore named with -e.
  config_path_ = dir_ + "/does-not-exist";
  std::vector<std::vector<std::string>> commands = {
      {"status"},   {"metrics"},      {"version"},       {"reboot"},
      {"shutdown"}, {"apply-config"}, {"k3s", "status"}, {"validate", "config"}};
  for (std::vector<std::string> args : commands) {
    // The capital letter is the mistake: format names are matched by case.
    args.insert(args.end(), {"-e", target, "--output", "Json"});
    if (args[0] == "apply-config" || args[0] == "validate") {
      // The missing file does for the document what the missing client configuration does above.
      args.insert(args.end(), {"-f", "/nonexistent"});
    }
    SubprocessResult r = Nimbctl(args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err, "invalid output format \"Json\": must be table, json or yaml\n") << args[0];
  }
}

TEST_F(OutputTest, ValidateConfigReportsViolationsInOrder) {
  std::string valid = MachineConfig();
  // It loads but breaks validation rules, so the run gets as far as listing violations.
  std::string invalid = "kind: MachineConfig\napiVersion: x\n";
  SubprocessResult table = Nimbctl({"validate", "config"}, invalid);
  ASSERT_EQ(table.exit_code, 2);

  for (const char* format : {"json", "yaml"}) {
    SCOPED_TRACE(format);
    // Compares the text, as comparing two char pointers would compare addresses.
    auto load = [&](const std::string& out) {
      return std::string(format) == "json" ? LoadJson(out) : LoadYaml(out);
    };
    SubprocessResult ok = Nimbctl({"validate", "config", "-o", format}, valid);
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    Expected<pb::Value> ok_value = load(ok.out);
    ASSERT_TRUE(ok_value) << ok.out;
    EXPECT_TRUE(SameValue(*ok_value, *LoadJson("{\"valid\":true,\"violations\":[]}"))) << ok.out;

    SubprocessResult bad = Nimbctl({"validate", "config", "-o", format}, invalid);
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_EQ(bad.err, table.err);
    Expected<pb::Value> bad_value = load(bad.out);
    ASSERT_TRUE(bad_value) << bad.out;
    EXPECT_FALSE(bad_value->struct_value().fields().at("valid").bool_value());
    // Rebuilds the table's "field: description" lines from the parsed list. Together with the
    // verdict line they must equal its standard error, which checks wording, number and order at
    // once.
    std::string lines;
    for (const pb::Value& v :
         bad_value->struct_value().fields().at("violations").list_value().values()) {
      const auto& f = v.struct_value().fields();
      absl::StrAppend(&lines, f.at("field").string_value(), ": ",
                      f.at("description").string_value(), "\n");
    }
    EXPECT_EQ(lines + "machine configuration is invalid\n", table.err);

    // Failures before validation stay as they are, with nothing on standard output.
    SubprocessResult empty = Nimbctl({"validate", "config", "-o", format}, "");
    // The same status as for violations, but with no object on standard output: an empty document
    // never reaches validation.
    EXPECT_EQ(empty.exit_code, 2);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, "machine configuration is invalid: machine configuration is empty\n");
  }
}

TEST_F(OutputTest, VersionWithoutRemoteAndFailedWrite) {
  SubprocessResult r = Nimbctl({"version", "-o", "yaml"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Expected<pb::Value> value = LoadYaml(r.out);
  ASSERT_TRUE(value) << r.out;
  const auto& fields = value->struct_value().fields();
  // Without --remote there is just "client"; "servers" is left out, not printed as an empty list.
  ASSERT_EQ(fields.size(), 1u) << r.out;
  common::v1alpha1::VersionInfo client;
  ASSERT_TRUE(pb::util::JsonStringToMessage(Json(fields.at("client")), &client).ok());
  EXPECT_EQ(Nimbctl({"version"}).out, "nimbctl " + buildinfo::String(&client) + "\n");

  UseTargets({AddMachine(RichAnswers())});
  SubprocessOptions options;
  // This run bypasses the Nimbctl helper, so it has to point to the client configuration itself.
  options.env = {{"NIMBCONFIG", config_path_}};
  // On Linux every write to /dev/full fails for lack of space. The shell is there for the
  // redirection, and exec replaces it with nimbctl, so the status seen is nimbctl's own.
  SubprocessResult full = RunSubprocess(
      {"/bin/sh", "-c", absl::StrCat("exec '", NIMBCTL_PATH, "' status -o json >/dev/full")},
      options);
  // The machine answered well, so the lost output alone must turn the status into 1.
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_EQ(full.err, "write /dev/stdout: no space left on device\n");
}

TEST_F(OutputTest, ConfigContextsAsPlainObjects) {
  config_path_ = dir_ + "/nimbconfig";
  // The unnamed stream is destroyed at the end of the statement, which closes the file before
  // nimbctl reads it. Context b is written first, yet a is expected first.
  std::ofstream(config_path_) << "context: b\ncontexts:\n  b:\n    endpoints: [x, \"y\"]\n"
                                 "    serverName: \"true\"\n  a:\n    nodes: [n]\n";
  // Fields missing in the file appear as empty lists and strings, and the quoted "true" stays text
  // in both formats.
  Expected<pb::Value> want = LoadJson(
      "[{\"name\":\"a\",\"current\":false,\"endpoints\":[],\"nodes\":[\"n\"],\"serverName\":\"\"},"
      "{\"name\":\"b\",\"current\":true,\"endpoints\":[\"x\",\"y\"],\"nodes\":[],"
      "\"serverName\":\"true\"}]");
  ASSERT_TRUE(want);
  SubprocessResult json = Nimbctl({"config", "contexts", "-o", "json"});
  SubprocessResult yaml = Nimbctl({"config", "contexts", "-o", "yaml"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  ASSERT_EQ(yaml.exit_code, 0) << yaml.err;
  Expected<pb::Value> from_json = LoadJson(json.out);
  Expected<pb::Value> from_yaml = LoadYaml(yaml.out);
  ASSERT_TRUE(from_json && from_yaml) << json.out << yaml.out;
  EXPECT_TRUE(SameValue(*from_json, *want)) << json.out;
  EXPECT_TRUE(SameValue(*from_yaml, *want)) << yaml.out;

  // As the file doesn't exist, getting the format error shows again that the format is checked
  // before the configuration is opened.
  config_path_ = dir_ + "/missing";
  SubprocessResult bad = Nimbctl({"config", "contexts", "-o", "xml"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "invalid output format \"xml\": must be table, json or yaml\n");
}

}  // namespace
}  // namespace nimb::cli
