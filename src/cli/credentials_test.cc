// Client certificates with a life cycle, run as the real binary: certs
// shows and checks them, gen client issues one that a real daemon accepts
// and logs by name, renew replaces one in place, and a certificate out of
// date is refused before connecting. Certificates are made at chosen
// moments through pki.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "machine/v1alpha1/machine.grpc.pb.h"
#include "src/client/credential.h"
#include "src/clientconfig/config.h"
#include "src/generate/generate.h"
#include "src/machineconfig/config.h"
#include "src/pki/certificate_summary.h"
#include "src/pki/certificates.h"
#include "src/testing/machine_config.h"
#include "src/testing/nimbctl.h"
#include "src/testing/nimbd_sim.h"
#include "src/testing/subprocess.h"
#include "src/testing/temp_dir.h"

namespace nimb::cli {
namespace {

using testing::SubprocessOptions;
using testing::SubprocessResult;

constexpr absl::Duration kDay = absl::Hours(24);

// Now, to the second, as certificates hold it.
absl::Time Moment() { return absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now())); }

std::string Rfc3339(absl::Time t) { return pki::Rfc3339(t); }

// A cluster generated at `issued`: its machine configuration and its admin
// context's credentials.
struct Cluster {
  // The text as the generator wrote it, ready to be stored as a --from file or served by a
  // simulated machine.
  std::string machine_yaml;
  // Certificate and key of the issuing CA, with which tests sign client certificates for dates of
  // their choice.
  pki::CertificateAuthority ca;
};

// `issued` becomes the generator's clock, so a CA can be made that is a day old or close to its
// end. The CA's certificate and key are taken by parsing the generated text again, so they are
// exactly those in machine_yaml.
Cluster MakeCluster(const std::string& name, absl::Time issued) {
  generate::GeneratorOptions options = testing::AlphaGeneratorOptions();
  options.cluster_name = name;
  options.now = issued;
  Expected<generate::GeneratedConfig> generated = generate::GenerateConfig(options);
  EXPECT_TRUE(generated) << generated.error().message();
  Expected<machineconfig::MachineConfig> config = machineconfig::Load(generated->machine_config);
  EXPECT_TRUE(config);
  return {
      generated->machine_config,
      {config->security.api.issuing_ca.certificate, config->security.api.issuing_ca.private_key}};
}

// One context of a hand-written client configuration.
struct ContextSpec {
  std::string name;
  // Used as the one endpoint of the context; tests that do not connect put any text here.
  std::string target;
  std::string ca_pem;
  std::string crt_pem;  // raw crt value when `raw_crt`
  std::string key_pem;
  // Writes crt_pem into the file as it stands, without encoding it, which is how a context with an
  // unreadable certificate is made.
  bool raw_crt = false;
};

// Signs with the given CA directly through pki, so a test can have a certificate that is expired
// or not yet valid, which `gen client` would not issue. raw_crt keeps its default of false, so
// ClientConfigYaml encodes the PEM.
ContextSpec IssuedContext(const std::string& name, const std::string& target,
                          const pki::CertificateAuthority& ca, const std::string& subject,
                          std::vector<std::string> groups, absl::Time issued,
                          absl::Duration lifetime) {
  auto client = pki::GenerateShortLivedClientCertificate(ca.cert_pem, ca.key_pem, subject, groups,
                                                         issued, lifetime);
  EXPECT_TRUE(client) << client.error().message();
  return {name, target, ca.cert_pem, client->chain_pem, client->key_pem};
}

// Writes the YAML by hand, so the tests do not depend on the program's own encoder for their
// input. Names go in unquoted and have to be plain words. The server name is node-a, the hostname
// in alpha's machine configuration.
std::string ClientConfigYaml(const std::string& current, const std::vector<ContextSpec>& contexts) {
  std::string yaml = absl::StrCat("context: ", current, "\ncontexts:\n");
  for (const ContextSpec& c : contexts) {
    absl::StrAppend(&yaml, "  ", c.name, ":\n    endpoints: [\"", c.target, "\"]\n");
    // A spec without a CA gives a context with an endpoint alone, which `config certs` has to show
    // as having no certificate.
    if (c.ca_pem.empty()) continue;
    absl::StrAppend(&yaml, "    ca: ", absl::Base64Escape(c.ca_pem), "\n",
                    "    crt: ", c.raw_crt ? c.crt_pem : absl::Base64Escape(c.crt_pem), "\n",
                    "    key: ", absl::Base64Escape(c.key_pem), "\n", "    serverName: node-a\n");
  }
  return yaml;
}

// The client certificate of `context` in the client configuration at `path`.
pki::CertificateSummary CertificateOf(const std::string& path, const std::string& context) {
  // Goes the way a reader of the file would: parse the configuration, decode the credential, then
  // read the first certificate. at() expects the context to exist, so a missing one ends the test
  // with an exception or abort, not a comparison.
  Expected<clientconfig::Config> config = clientconfig::Load(testing::ReadFileText(path));
  EXPECT_TRUE(config) << config.error().message();
  Expected<std::string> pem = client::DecodeCredential(config->contexts.at(context).certificate);
  EXPECT_TRUE(pem);
  Expected<pki::CertificateSummary> summary = pki::SummarizeFirstCertificate(*pem);
  EXPECT_TRUE(summary) << summary.error().message();
  return *summary;
}

// Drops the padding between columns, so the expectations do not depend on column widths. Cells
// with spaces fall apart: "NOT AFTER" counts as two words.
std::vector<std::string> Words(const std::string& line) {
  return absl::StrSplit(line, ' ', absl::SkipEmpty());
}

// Each test has a directory of its own that is also the home directory;
// nimbd-sim serves the cluster alpha, made a day ago, to all of them.
class CredentialsTest : public ::testing::Test {
 protected:
  // The order is needed: the cluster gives the text, the directory holds it as a file, and the
  // daemon starts from that file. Its address is stored once it is ready, for the tests that
  // connect.
  static void SetUpTestSuite() {
    alpha_ = new Cluster(MakeCluster("alpha", Moment() - kDay));
    shared_ = new testing::TempDir("nimbctl-creds-sim");
    testing::WriteFileText(shared_->Path("machine.yaml"), alpha_->machine_yaml);
    // Its log joins standard output, where the test reads it.
    daemon_ = new testing::NimbdSim({.machine_config = shared_->Path("machine.yaml"),
                                     .log = testing::NimbdSimLog::kWithOutput});
    ASSERT_TRUE(daemon_->ready());
    *target_ = daemon_->address();
  }
  // The daemon goes first, while the directory with its configuration still exists.
  static void TearDownTestSuite() {
    delete daemon_;
    delete shared_;
    delete alpha_;
  }

  // Points HOME and the working directory at the test's own directory. The default client
  // configuration is then config_, and relative paths such as "-o carol" end up under dir_. The
  // two NIMB variables carry no value here, so the environment of the test run does not supply
  // one; tests that need them put one in.
  SubprocessOptions Options() const {
    SubprocessOptions options;
    options.env.emplace("HOME", dir_);
    options.env.emplace("NIMBCONFIG", std::nullopt);
    options.env.emplace("NIMB_NO_EXPIRY_WARNING", std::nullopt);
    options.working_directory = dir_;
    return options;
  }
  SubprocessResult Run(std::vector<std::string> args, SubprocessOptions options) {
    return testing::RunNimbctl(std::move(args), std::move(options));
  }
  SubprocessResult Run(std::vector<std::string> args) { return Run(std::move(args), Options()); }

  // Stores the file where nimbctl looks by default with HOME set to dir_, so a plain Run() uses
  // it.
  void WriteConfig(const std::string& current, const std::vector<ContextSpec>& contexts) {
    testing::WriteFileText(config_, ClientConfigYaml(current, contexts));
  }
  // A copy in the test's own directory for use with --from; the daemon's file in the shared
  // directory is left alone.
  std::string WriteAlphaMachine() {
    std::string path = temp_.Path("alpha/machine.yaml");
    testing::WriteFileText(path, alpha_->machine_yaml);
    return path;
  }

  // Set by SetUpTestSuite and shared by the tests of this class, so a test must not change the
  // daemon's state. The one that applies configurations starts its own.
  static Cluster* alpha_;
  static testing::TempDir* shared_;
  static testing::NimbdSim* daemon_;
  static std::string* target_;

  // These three have to stay in this order: members are initialised as declared, dir_ reads temp_,
  // and config_ reads dir_.
  testing::TempDir temp_{"nimbctl-creds"};
  const std::string dir_ = temp_.path();
  const std::string config_ = dir_ + "/.nimb/config";
};

Cluster* CredentialsTest::alpha_ = nullptr;
testing::TempDir* CredentialsTest::shared_ = nullptr;
testing::NimbdSim* CredentialsTest::daemon_ = nullptr;
// Allocated here and not in SetUpTestSuite, which assigns through the pointer and would otherwise
// follow a null one.
std::string* CredentialsTest::target_ = new std::string;

TEST_F(CredentialsTest, CertsShowsEveryContextAndWhatIsLeft) {
  // Whole seconds, because certificates hold no fractions and the expected dates are compared as
  // text.
  const absl::Time now = Moment();
  const pki::CertificateAuthority& ca = alpha_->ca;
  // One context for each kind of row. admin has 8761 - 24 = 8737 hours left, which is 364 days and
  // one hour; the spare hour keeps the display at 364d although the command runs a little later.
  // ci has 390 - 60 = 330 minutes left, or 5h30m. old ended 10 - 7 = 3 days ago. broken holds a
  // certificate that cannot be read, and plain has none.
  WriteConfig("admin", {IssuedContext("admin", "a", ca, "alpha nimbctl admin", {"nimb:admin"},
                                      now - kDay, absl::Hours(8761)),
                        IssuedContext("ci", "a", ca, "ci", {"nimb:admin", "ops"},
                                      now - absl::Hours(1), absl::Minutes(390)),
                        IssuedContext("old", "a", ca, "bob", {}, now - 10 * kDay, 7 * kDay),
                        {"broken", "a", ca.cert_pem, "Q1JU", "key", true},
                        {"plain", "unix:///run/nimbd.sock", "", "", ""}});
  const std::string ca_end = Rfc3339(pki::SummarizeFirstCertificate(ca.cert_pem)->not_after);

  SubprocessResult table = Run({"config", "certs"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  EXPECT_EQ(table.err, "");
  std::vector<std::string> lines = absl::StrSplit(table.out, '\n', absl::SkipEmpty());
  // The header and five rows.
  ASSERT_EQ(lines.size(), 6u) << table.out;
  EXPECT_EQ(Words(lines[0]), (std::vector<std::string>{"CONTEXT", "SUBJECT", "GROUPS", "NOT",
                                                       "AFTER", "LEFT", "CA", "NOT", "AFTER"}));
  EXPECT_EQ(Words(lines[1]),
            (std::vector<std::string>{"admin", "alpha", "nimbctl", "admin", "nimb:admin",
                                      Rfc3339(now - kDay + absl::Hours(8761)), "364d", ca_end}));
  // The rows come in name order, so broken precedes ci although it was written after old. Four
  // dashes follow the error, one for each column without a value.
  EXPECT_EQ(Words(lines[2]),
            (std::vector<std::string>{"broken", "error:", "parse", "client", "certificate:", "no",
                                      "certificate", "found", "-", "-", "-", "-"}));
  EXPECT_EQ(Words(lines[3]),
            (std::vector<std::string>{"ci", "ci", "nimb:admin,ops",
                                      Rfc3339(now + absl::Minutes(330)), "5h30m", ca_end}));
  // The dash after bob is the empty group list, not a missing certificate.
  EXPECT_EQ(Words(lines[4]), (std::vector<std::string>{"old", "bob", "-", Rfc3339(now - 3 * kDay),
                                                       "expired", "3d", "ago", ca_end}));
  EXPECT_EQ(Words(lines[5]), (std::vector<std::string>{"plain", "-", "-", "-", "-", "-"}));

  // --context cuts the list to one row, so the whole output can be compared as a single text.
  SubprocessResult json = Run({"--context", "ci", "config", "certs", "-o", "json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  // Whole seconds from the command's own now, a moment after the test's.
  const int64_t most = absl::ToInt64Seconds(absl::Minutes(330));
  // The exact number depends on when the command ran, so it is taken from the output, tested
  // against a range, and then put into the expected text. 330 minutes are 19800 seconds, and
  // values from 19740 to 19800 are accepted.
  int64_t seconds_left = 0;
  const size_t seconds_at = json.out.find("\"secondsLeft\":");
  ASSERT_NE(seconds_at, std::string::npos) << json.out;
  const size_t number_at = seconds_at + std::string_view("\"secondsLeft\":").size();
  // The comma before "caNotAfter" ends the number.
  const size_t number_end = json.out.find(',', number_at);
  ASSERT_TRUE(absl::SimpleAtoi(json.out.substr(number_at, number_end - number_at), &seconds_left))
      << json.out;
  EXPECT_LE(seconds_left, most);
  EXPECT_GE(seconds_left, most - 60);
  // notBefore lies 65 minutes back: the certificate was issued an hour ago, and issuing sets its
  // beginning five minutes earlier.
  EXPECT_EQ(
      json.out,
      absl::StrCat("[{\"context\":\"ci\",\"subject\":\"ci\",\"groups\":[\"nimb:admin\",\"ops\"],"
                   "\"notBefore\":\"",
                   Rfc3339(now - absl::Minutes(65)), "\",\"notAfter\":\"",
                   Rfc3339(now + absl::Minutes(330)), "\",\"left\":\"5h30m\",\"secondsLeft\":",
                   seconds_left, ",\"caNotAfter\":\"", ca_end, "\",\"error\":\"\"}]\n"));

  SubprocessResult expired = Run({"--context", "old,plain", "config", "certs", "-o", "json"});
  ASSERT_EQ(expired.exit_code, 0) << expired.err;
  // Three days are 259200 seconds. Leaving off the last two digits allows the command to run up to
  // 99 seconds after `now` was taken.
  EXPECT_NE(expired.out.find("\"left\":\"expired 3d ago\",\"secondsLeft\":-2592"),
            std::string::npos)
      << expired.out;
  // The row of plain: without a certificate the number is null and not 0, which would read as
  // ending right now.
  EXPECT_NE(expired.out.find("\"left\":\"\",\"secondsLeft\":null"), std::string::npos)
      << expired.out;
}

TEST_F(CredentialsTest, CertsExpiringWithinFailsListingTheRowsOnStandardError) {
  const absl::Time now = Moment();
  const pki::CertificateAuthority& ca = alpha_->ca;
  // Against a window of 720 hours, which is 30 days, long passes with 90 days, soon fails with 12
  // days and one hour, and broken fails because its end is unknown.
  WriteConfig("long", {IssuedContext("long", "a", ca, "alice", {}, now, 90 * kDay),
                       IssuedContext("soon", "a", ca, "bob", {}, now, 12 * kDay + absl::Hours(1)),
                       {"broken", "a", ca.cert_pem, "Q1JU", "key", true}});

  // The unreadable and the short certificate are in the same file, yet the check passes: it looks
  // at the selected contexts alone.
  SubprocessResult passed =
      Run({"--context", "long", "config", "certs", "--expiring-within", "720h"});
  EXPECT_EQ(passed.exit_code, 0) << passed.err;
  EXPECT_EQ(passed.err, "");

  SubprocessResult failed = Run({"config", "certs", "--expiring-within", "720h"});
  EXPECT_EQ(failed.exit_code, 1);
  // Standard output still has the full list, the header and three rows, although the command
  // fails.
  EXPECT_EQ(std::vector<std::string>(absl::StrSplit(failed.out, '\n', absl::SkipEmpty())).size(),
            4u)
      << failed.out;
  std::vector<std::string> err = absl::StrSplit(failed.err, '\n', absl::SkipEmpty());
  // A header, the two failing rows and the message. long must not be among them.
  ASSERT_EQ(err.size(), 4u) << failed.err;
  EXPECT_TRUE(err[0].starts_with("CONTEXT")) << failed.err;
  EXPECT_TRUE(err[1].starts_with("broken ")) << failed.err;
  EXPECT_TRUE(err[2].starts_with("soon ")) << failed.err;
  // The window was given as 720h and is reported in days.
  EXPECT_EQ(err[3], "2 of 3 client certificates: 1 expires within 30d, 1 cannot be read");

  // Refused by the flag's own check.
  EXPECT_EQ(Run({"config", "certs", "--expiring-within", "-1h"}).exit_code, 1);
}

// The message names why each row failed: an expired certificate is not
// one that "expires within" the window, and days are read and written.
TEST_F(CredentialsTest, CertsExpiringWithinSaysWhyEachRowFails) {
  const absl::Time now = Moment();
  const pki::CertificateAuthority& ca = alpha_->ca;
  // long and soon are valid now. gone was issued three days ago for one day, so it ended two days
  // ago. early is issued for tomorrow and ends the day after.
  WriteConfig("long", {IssuedContext("long", "a", ca, "alice", {}, now, 90 * kDay),
                       IssuedContext("soon", "a", ca, "bob", {}, now, 12 * kDay + absl::Hours(1)),
                       IssuedContext("gone", "a", ca, "eve", {}, now - 3 * kDay, kDay),
                       IssuedContext("early", "a", ca, "dan", {}, now + kDay, kDay)});
  // An empty message stands for a run that succeeds and writes nothing to standard error. The five
  // cases cover a single reason alone, a window on either side of the 12 days and one hour of
  // soon, and the list of several reasons. In the last case early ends within 91 days as well, but
  // is counted once, as not valid yet.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--context", "gone", "config", "certs", "--expiring-within", "1s"},
       "1 of 1 client certificates expired"},
      {{"--context", "soon,long", "config", "certs", "--expiring-within", "13d"},
       "1 of 2 client certificates expires within 13d"},
      {{"--context", "soon,long", "config", "certs", "--expiring-within", "1d12h"}, ""},
      {{"--context", "early", "config", "certs", "--expiring-within", "1d"},
       "1 of 1 client certificates is not valid yet"},
      {{"config", "certs", "--expiring-within", "91d"},
       "4 of 4 client certificates: 2 expire within 91d, 1 expired, 1 is not valid yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrJoin(c.args, " "));
    SubprocessResult result = Run(c.args);
    EXPECT_EQ(result.exit_code, c.message.empty() ? 0 : 1) << result.err;
    std::vector<std::string> err = absl::StrSplit(result.err, '\n', absl::SkipEmpty());
    // The rows of the table come before the message, so the last line is compared.
    EXPECT_EQ(err.empty() ? "" : err.back(), c.message) << result.err;
  }
}

TEST_F(CredentialsTest, GenClientIssuesACertificateTheDaemonAcceptsAndLogsByName) {
  const std::string machine = WriteAlphaMachine();
  // A lower bound for the moment at which the command dates the certificate; the upper bound is
  // taken after the run.
  const absl::Time before = Moment();
  SubprocessResult issued = Run({"gen", "client", "--from", machine, "--name", "carol", "--group",
                                 "nimb:admin", "--group", "ops", "--ttl", "8h", "-o", "carol"});
  ASSERT_EQ(issued.exit_code, 0) << issued.err;
  EXPECT_EQ(issued.out, "carol/nimbconfig\n");
  EXPECT_EQ(issued.err, "");
  const std::string path = temp_.Path("carol/nimbconfig");
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The file holds a private key, so group and others must have no access at all.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  Expected<clientconfig::Config> config = clientconfig::Load(testing::ReadFileText(path));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->context, "carol@alpha");
  ASSERT_EQ(config->contexts.size(), 1u);
  const clientconfig::Context& context = config->contexts.at("carol@alpha");
  // Without --endpoint the hostname and the default port are used; the server name is the bare
  // hostname.
  EXPECT_EQ(context.endpoints, (std::vector<std::string>{"node-a:50000"}));
  EXPECT_EQ(context.server_name, "node-a");
  pki::CertificateSummary certificate = CertificateOf(path, "carol@alpha");
  EXPECT_EQ(certificate.common_name, "carol");
  EXPECT_EQ(certificate.organizations, (std::vector<std::string>{"nimb:admin", "ops"}));
  // The beginning is five minutes before the moment of issue, which lies between the two readings
  // of the clock.
  EXPECT_GE(certificate.not_before, before - absl::Minutes(5));
  EXPECT_LE(certificate.not_before, Moment() - absl::Minutes(5));
  // The five minutes are added in front and not taken from the lifetime: 8 hours of --ttl give a
  // span of 8 hours and 5 minutes.
  EXPECT_EQ(certificate.not_after - certificate.not_before, absl::Hours(8) + absl::Minutes(5));

  // Any call will do; the daemon's log names the caller.
  SubprocessOptions options = Options();
  // Makes the generated file the client configuration of the next run. Its endpoint node-a:50000
  // is not where the simulated daemon listens, so -e gives the real address, while the server name
  // from the file still applies.
  options.env["NIMBCONFIG"] = path;
  SubprocessResult k3s = Run({"-e", *target_, "k3s", "status"}, options);
  EXPECT_EQ(k3s.exit_code, 0) << k3s.err;
  // The entry is written by another process, so the test waits up to ten seconds for it. It shows
  // that name and groups reach the daemon from the certificate itself. The port of the caller
  // varies and is left out.
  EXPECT_TRUE(daemon_->process().WaitForOutput(
      "GetK3sStatus from carol (nimb:admin,ops) ipv4:127.0.0.1:", absl::Seconds(10)))
      << daemon_->process().output();

  // A second run never overwrites the file.
  const std::string written = testing::ReadFileText(path);
  SubprocessResult again =
      Run({"gen", "client", "--from", machine, "--name", "carol", "-o", "carol"});
  EXPECT_EQ(again.exit_code, 1);
  // The reason after the colon comes from elsewhere and is not pinned down; that the file is
  // unchanged is compared separately below.
  EXPECT_TRUE(again.err.starts_with("create generated file \"carol/nimbconfig\": ")) << again.err;
  EXPECT_EQ(testing::ReadFileText(path), written);
}

TEST_F(CredentialsTest, GenClientRefusesBadInputAndWritesNothing) {
  const std::string machine = WriteAlphaMachine();
  Expected<machineconfig::MachineConfig> keyless = machineconfig::Load(alpha_->machine_yaml);
  ASSERT_TRUE(keyless);
  // Taken from a valid configuration with just the key removed, so the missing key is the one
  // thing that can be refused.
  keyless->security.api.issuing_ca.private_key.clear();
  testing::WriteFileText(temp_.Path("keyless.yaml"), *machineconfig::Marshal(&*keyless));
  // A CA that ended yesterday: the generator no longer makes one.
  Expected<machineconfig::MachineConfig> expired = machineconfig::Load(alpha_->machine_yaml);
  ASSERT_TRUE(expired);
  // The CA's lifetime here is 87600 hours, or 3650 days. Dated that long ago and one day more, it
  // ended yesterday.
  auto old_ca = pki::GenerateIssuingCA("alpha API CA", Moment() - absl::Hours(87600) - kDay);
  ASSERT_TRUE(old_ca);
  // Certificate and key are replaced together, so the configuration has a matching pair and fails
  // on its date alone.
  expired->security.api.issuing_ca = {old_ca->cert_pem, old_ca->key_pem};
  testing::WriteFileText(temp_.Path("expired.yaml"), *machineconfig::Marshal(&*expired));
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the last line of standard error, or its start with "*"
  } cases[] = {
      {{"--from", "keyless.yaml", "--name", "dave"},
       "machine configuration keyless.yaml holds no CA key: a client certificate cannot be issued "
       "from it"},
      {{"--from", "expired.yaml", "--name", "dave"},
       "*the issuing CA of machine configuration expired.yaml expired on "},
      {{"--from", machine, "--name", "dave", "--ttl", "0"},
       "*invalid argument \"0\" for \"--ttl\""},
      {{"--from", machine, "--name", "dave", "--ttl", "-1h"},
       "*invalid argument \"-1h\" for \"--ttl\""},
      {{"--from", machine, "--name", ""}, "--name must not be empty"},
      {{"--from", machine, "--name", "dave", "--group", ""}, "--group must not be empty"},
      {{"--from", "missing.yaml", "--name", "dave"}, "*"},
      {{"--from", machine, "--name", "dave", "--merge"},
       "--merge cannot be used with --output-dir: the context goes into the client "
       "configuration and no file is written"},
      {{"--from", machine, "--name", "dave", "--endpoint", " "},
       "*invalid argument \" \" for \"--endpoint\" flag: must not be empty"},
      {{"--from", machine, "--name", "dave", "--node", ""},
       "*invalid argument \"\" for \"--node\" flag: must not be empty"},
  };
  // Each case runs with `-o out` in front. That gives one directory to look for afterwards, and it
  // is also what makes the case with --merge a conflict.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"gen", "client", "-o", "out"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SubprocessResult result = Run(args);
    SCOPED_TRACE(result.err);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    // The search starts before the final line end and finds the one that precedes the last line.
    // With a single line there is none, and npos + 1 wraps to 0, the start of the text.
    std::string last = result.err.substr(result.err.rfind('\n', result.err.size() - 2) + 1);
    // A star marks an expected beginning, for messages that go on with a date or a parser's words.
    // A star alone accepts any last line.
    if (c.error.starts_with("*")) {
      EXPECT_TRUE(last.starts_with(c.error.substr(1))) << last;
    } else {
      EXPECT_EQ(last, c.error + "\n");
    }
    // Neither the output directory nor the client configuration may exist: every refusal has to
    // come before the first write.
    EXPECT_FALSE(std::filesystem::exists(temp_.Path("out")));
    EXPECT_FALSE(std::filesystem::exists(config_));
  }
}

TEST_F(CredentialsTest, GenClientTtlEndsWithTheCA) {
  // Issued 3650 days ago less ten, this CA has ten days left.
  testing::WriteFileText(
      temp_.Path("old.yaml"),
      MakeCluster("alpha", Moment() - absl::Hours(87600) + 10 * kDay).machine_yaml);
  // --ttl is left out, so its default of 365 days reaches beyond those ten days. Without -o the
  // file goes into the working directory, which is the test's own.
  SubprocessResult issued = Run({"gen", "client", "--from", "old.yaml", "--name", "erin"});
  ASSERT_EQ(issued.exit_code, 0) << issued.err;
  EXPECT_TRUE(issued.err.starts_with(
      "warning: --ttl reaches beyond the issuing CA of old.yaml; the certificate ends with it on "))
      << issued.err;
  pki::CertificateSummary certificate = CertificateOf(temp_.Path("nimbconfig"), "erin@alpha");
  Expected<pki::CertificateSummary> ca = pki::SummarizeFirstCertificate(
      machineconfig::Load(testing::ReadFileText(temp_.Path("old.yaml")))
          ->security.api.issuing_ca.certificate);
  ASSERT_TRUE(ca);
  // The certificate ends at the same second as the CA, and the command has succeeded with a
  // warning.
  EXPECT_EQ(certificate.not_after, ca->not_after);
}

// The machine's hostname need not resolve where nimbctl runs: the context
// reaches the machine where --endpoint says, and targets the nodes given.
TEST_F(CredentialsTest, GenClientContextReachesTheEndpointsGiven) {
  const std::string machine = WriteAlphaMachine();
  // The real address of the daemon goes into the context, and --merge makes that context the
  // current one. This is why the following `k3s status` needs neither -e nor --context.
  SubprocessResult merged = Run({"gen", "client", "--from", machine, "--name", "ci", "--ttl", "8h",
                                 "--endpoint", *target_, "--merge"});
  ASSERT_EQ(merged.exit_code, 0) << merged.err;
  SubprocessResult status = Run({"k3s", "status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  // The output names the endpoint that answered.
  EXPECT_NE(status.out.find(*target_), std::string::npos) << status.out;

  SubprocessResult written =
      Run({"gen", "client", "--from", machine, "--name", "job", "--endpoint", "10.0.0.5:50000",
           "--endpoint", "10.0.0.6:50000", "--node", "node-a", "--node", "node-b", "-o", "job"});
  ASSERT_EQ(written.exit_code, 0) << written.err;
  Expected<clientconfig::Config> config =
      clientconfig::Load(testing::ReadFileText(temp_.Path("job/nimbconfig")));
  ASSERT_TRUE(config) << config.error().message();
  const clientconfig::Context& context = config->contexts.at("job@alpha");
  // Repeated flags keep their order, and the default endpoint is not added to those given.
  EXPECT_EQ(context.endpoints, (std::vector<std::string>{"10.0.0.5:50000", "10.0.0.6:50000"}));
  EXPECT_EQ(context.nodes, (std::vector<std::string>{"node-a", "node-b"}));
  // The server name remains the hostname although the endpoints are addresses.
  EXPECT_EQ(context.server_name, "node-a");
}

TEST_F(CredentialsTest, GenClientMergeAddsTheContextUnderTheLockAndRefusesATakenName) {
  const std::string machine = WriteAlphaMachine();
  SubprocessResult merged =
      Run({"gen", "client", "--from", machine, "--name", "frank", "--ttl", "1h", "--merge"});
  ASSERT_EQ(merged.exit_code, 0) << merged.err;
  // The whole report of the update: the added context, then the current one.
  EXPECT_EQ(merged.out, "added context \"frank@alpha\"\ncurrent context is \"frank@alpha\"\n");
  // The default output directory would have put the file here, so its absence shows that --merge
  // writes none.
  EXPECT_FALSE(std::filesystem::exists(temp_.Path("nimbconfig")));
  EXPECT_EQ(CertificateOf(config_, "frank@alpha").common_name, "frank");

  // Kept to show that the refused second run leaves the client configuration byte for byte as it
  // was.
  const std::string before = testing::ReadFileText(config_);
  SubprocessResult taken = Run({"gen", "client", "--from", machine, "--name", "frank", "--merge"});
  EXPECT_EQ(taken.exit_code, 1);
  EXPECT_TRUE(taken.err.ends_with("client context \"frank@alpha\" already exists\n")) << taken.err;
  EXPECT_EQ(testing::ReadFileText(config_), before);
}

TEST_F(CredentialsTest, RenewReplacesTheCertificateInPlaceKeepingTheSubject) {
  const absl::Time now = Moment();
  const std::string machine = WriteAlphaMachine();
  // This certificate ended a day ago, and renewing has to work all the same. It uses the daemon's
  // address, so the new one can be tried on a real connection.
  WriteConfig("ops", {IssuedContext("ops", *target_, alpha_->ca, "grace", {"nimb:admin", "ops"},
                                    now - 2 * kDay, kDay)});
  const std::string before = testing::ReadFileText(config_);

  // Without --context the current context, ops, is renewed.
  SubprocessResult renewed = Run({"config", "renew", "--from", machine, "--ttl", "48h"});
  ASSERT_EQ(renewed.exit_code, 0) << renewed.err;
  pki::CertificateSummary certificate = CertificateOf(config_, "ops");
  EXPECT_EQ(renewed.out, absl::StrCat("renewed the client certificate of context \"ops\" until ",
                                      Rfc3339(certificate.not_after), "\n"));
  EXPECT_EQ(certificate.common_name, "grace");
  EXPECT_EQ(certificate.organizations, (std::vector<std::string>{"nimb:admin", "ops"}));
  // The command reads the clock after `now` was taken, so 48 hours from `now` is the earliest end
  // possible.
  EXPECT_GE(certificate.not_after, now + absl::Hours(48));
  // The contents from before the change are kept beside the file.
  EXPECT_EQ(testing::ReadFileText(config_ + ".bak"), before);
  // The renewed certificate works.
  SubprocessResult k3s = Run({"k3s", "status"});
  EXPECT_EQ(k3s.exit_code, 0) << k3s.err;

  // The CA of another cluster is refused, and nothing changes.
  testing::WriteFileText(temp_.Path("beta.yaml"), MakeCluster("beta", now).machine_yaml);
  const std::string renewed_file = testing::ReadFileText(config_);
  SubprocessResult other = Run({"config", "renew", "--from", "beta.yaml", "--context", "ops"});
  EXPECT_EQ(other.exit_code, 1);
  // An exact comparison, which also shows that no certificate was issued first: the default
  // lifetime passes without a warning, and the message carries no context prefix.
  EXPECT_EQ(other.err, "machine configuration beta.yaml holds the CA of another cluster\n");
  EXPECT_EQ(testing::ReadFileText(config_), renewed_file);
}

TEST_F(CredentialsTest, CertificateOutOfDateFailsItsContextBeforeConnecting) {
  const absl::Time now = Moment();
  const pki::CertificateAuthority& ca = alpha_->ca;
  // Port 1 is a target where an attempt to connect would give a different error. The exact
  // messages expected below therefore show that the dates were looked at first.
  ContextSpec expired = IssuedContext("old", "127.0.0.1:1", ca, "bob", {}, now - 3 * kDay, kDay);
  ContextSpec early = IssuedContext("early", "127.0.0.1:1", ca, "bob", {}, now + kDay, kDay);
  ContextSpec good = IssuedContext("good", *target_, ca, "alice", {"nimb:admin"}, now, kDay);
  WriteConfig("old", {expired, early, good});
  // Issued three days ago for one day, it ended two days ago.
  const std::string expired_line =
      absl::StrCat("client certificate of context \"old\" expired on ", Rfc3339(now - 2 * kDay));

  SubprocessResult one = Run({"k3s", "status"});
  EXPECT_EQ(one.exit_code, 1);
  EXPECT_EQ(one.out, "");
  EXPECT_EQ(one.err, expired_line + "\n");

  SubprocessResult not_yet = Run({"--context", "early", "k3s", "status"});
  EXPECT_EQ(not_yet.exit_code, 1);
  // The beginning named in the message is five minutes before the date of issue.
  EXPECT_EQ(not_yet.err,
            absl::StrCat("client certificate of context \"early\" is not valid before ",
                         Rfc3339(now + kDay - absl::Minutes(5)), "\n"));

  // With several contexts only that context's targets fail.
  SubprocessResult several = Run({"--context", "good,old", "k3s", "status"});
  EXPECT_EQ(several.exit_code, 1);
  // The reachable context still delivers its answer on standard output, while the exit code
  // reports the failure of the other.
  EXPECT_NE(several.out.find(*target_), std::string::npos) << several.out;
  EXPECT_NE(several.err.find("old/127.0.0.1:1: Unauthenticated: " + expired_line),
            std::string::npos)
      << several.err;

  // On a terminal the way out follows.
  SubprocessOptions terminal = Options();
  // Gives the command a terminal as standard error, which is what the hint depends on; the first
  // run in this test, without one, printed a single line.
  terminal.stderr_terminal = true;
  SubprocessResult hinted = Run({"k3s", "status"}, terminal);
  EXPECT_EQ(hinted.exit_code, 1);
  EXPECT_NE(hinted.err.find(
                "hint: renew it with \"nimbctl config renew --from machine.yaml --context old\""),
            std::string::npos)
      << hinted.err;
}

TEST_F(CredentialsTest, EndingSoonIsAnnouncedOnATerminalOnly) {
  const absl::Time now = Moment();
  // The extra hour keeps the message at 12 days although the command runs slightly after `now`.
  WriteConfig("soon", {IssuedContext("soon", *target_, alpha_->ca, "alice", {"nimb:admin"}, now,
                                     12 * kDay + absl::Hours(1))});
  const std::string warning = "warning: client certificate of context \"soon\" expires in 12 days";

  SubprocessOptions terminal = Options();
  terminal.stderr_terminal = true;
  SubprocessResult shown = Run({"k3s", "status"}, terminal);
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_NE(shown.err.find(warning), std::string::npos) << shown.err;

  SubprocessResult piped = Run({"k3s", "status"});
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  // With standard error not a terminal nothing may be added, so scripts that compare or log it see
  // no change as the end comes near.
  EXPECT_EQ(piped.err, "");

  // Before the command's output, though version prints its first line
  // before it connects: standard output joins the terminal here.
  SubprocessResult version = testing::RunSubprocess(
      {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&2", NIMBCTL_PATH, "version", "--remote"}, terminal);
  EXPECT_EQ(version.exit_code, 0) << version.err;
  // Both streams go to the same terminal in this run, so the beginning of the text tells which was
  // written first.
  EXPECT_TRUE(version.err.starts_with(warning)) << version.err;
  EXPECT_NE(version.err.find("nimbctl "), std::string::npos) << version.err;

  // Still on a terminal, so the missing warning is due to the variable alone.
  terminal.env["NIMB_NO_EXPIRY_WARNING"] = "1";
  SubprocessResult silenced = Run({"k3s", "status"}, terminal);
  EXPECT_EQ(silenced.exit_code, 0) << silenced.err;
  EXPECT_EQ(silenced.err.find("warning:"), std::string::npos) << silenced.err;
}

// A configuration of another cluster is announced on a terminal with both
// CAs' fingerprints before it is sent, and a wait for it refused unless
// allowed; a script sees nothing new.
TEST_F(CredentialsTest, ApplyingAnotherClustersCaIsAnnouncedAndItsWaitRefused) {
  // This test applies configurations to a machine, so it runs a simulated one of its own and
  // leaves the shared daemon as it is.
  testing::TempDir machine_dir("nimbctl-creds-apply");
  testing::WriteFileText(machine_dir.Path("machine.yaml"), alpha_->machine_yaml);
  testing::NimbdSim machine({.machine_config = machine_dir.Path("machine.yaml")});
  ASSERT_TRUE(machine.ready());
  // Same generator and same date as alpha, but a CA of its own, which is what the command has to
  // notice.
  const Cluster beta = MakeCluster("beta", Moment() - kDay);
  testing::WriteFileText(temp_.Path("beta.yaml"), beta.machine_yaml);
  testing::WriteFileText(temp_.Path("alpha.yaml"), alpha_->machine_yaml);
  WriteConfig("alpha", {IssuedContext("alpha", machine.address(), alpha_->ca, "admin",
                                      {"nimb:admin"}, Moment() - kDay, 90 * kDay)});
  // Fingerprints the first certificate of the PEM text. The expected messages are built with this,
  // since the CAs are new in each run.
  auto fingerprint = [](const std::string& pem) {
    return pki::CertificateFingerprint(pki::CertificateBlocksDer(pem).front());
  };
  SubprocessOptions terminal = Options();
  terminal.stderr_terminal = true;

  // Without --wait the foreign CA is announced but not refused: the command succeeds, and the
  // machine accepts the configuration.
  SubprocessResult warned = Run({"apply-config", "-f", "beta.yaml"}, terminal);
  EXPECT_EQ(warned.exit_code, 0) << warned.err;
  EXPECT_TRUE(warned.err.starts_with("warning: beta.yaml holds the CA of another cluster"))
      << warned.err;
  // Both fingerprints are shown, the one in the file and the one the context trusts, so that a
  // person can compare them.
  EXPECT_NE(warned.err.find("its CA: SHA-256 " + fingerprint(beta.ca.cert_pem)), std::string::npos)
      << warned.err;
  EXPECT_NE(
      warned.err.find("context \"alpha\" trusts: SHA-256 " + fingerprint(alpha_->ca.cert_pem)),
      std::string::npos)
      << warned.err;
  EXPECT_NE(warned.out.find("true"), std::string::npos) << warned.out;

  // The same command without a terminal works in silence.
  SubprocessResult piped = Run({"apply-config", "-f", "beta.yaml"});
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.err, "");

  // The counterpart on a terminal: alpha's configuration holds the CA that the context trusts, so
  // nothing is announced.
  SubprocessResult same = Run({"apply-config", "-f", "alpha.yaml"}, terminal);
  EXPECT_EQ(same.exit_code, 0) << same.err;
  EXPECT_EQ(same.err.find("another cluster"), std::string::npos) << same.err;

  // Run without a terminal, so the refusal, unlike the warning, does not depend on one. The empty
  // standard output shows that it came before a result was reported.
  SubprocessResult waited = Run({"apply-config", "-f", "beta.yaml", "--wait"});
  EXPECT_EQ(waited.exit_code, 1);
  EXPECT_EQ(waited.out, "");
  EXPECT_EQ(waited.err, absl::StrCat("beta.yaml holds the CA of another cluster (SHA-256 ",
                                     fingerprint(beta.ca.cert_pem),
                                     ") than context \"alpha\": --wait could not reach the "
                                     "machines once it is applied; give --allow-new-ca to apply "
                                     "it all the same\n"));

  // The exit code is left open on purpose of the check: what counts is that the configuration was
  // applied and that nothing speaks of another cluster. The short --wait-timeout bounds the run.
  SubprocessResult allowed =
      Run({"apply-config", "-f", "beta.yaml", "--wait", "--allow-new-ca", "--wait-timeout", "1m"});
  EXPECT_EQ(allowed.err.find("another cluster"), std::string::npos) << allowed.err;
  EXPECT_NE(allowed.out.find("true"), std::string::npos) << allowed.out;
}

// The daemon's own handshake refuses a certificate out of date, whatever
// the client checks first.
TEST_F(CredentialsTest, DaemonRefusesACertificateOutOfDateInTheHandshake) {
  const absl::Time now = Moment();
  struct Case {
    std::string name;
    // Supplies the certificate and key; its name and target are not used, as the channel below
    // goes to the shared daemon.
    ContextSpec context;
    grpc::StatusCode want;
  } cases[] = {
      {"expired", IssuedContext("c", "", alpha_->ca, "bob", {}, now - 3 * kDay, kDay),
       grpc::StatusCode::UNAVAILABLE},
      {"not yet valid", IssuedContext("c", "", alpha_->ca, "bob", {}, now + kDay, kDay),
       grpc::StatusCode::UNAVAILABLE},
      {"valid", IssuedContext("c", "", alpha_->ca, "bob", {}, now, kDay), grpc::StatusCode::OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses gRPC directly instead of nimbctl, because the client's own look at the dates would stop
    // the call before the daemon saw the certificate.
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = alpha_->ca.cert_pem;
    tls.pem_cert_chain = c.context.crt_pem;
    tls.pem_private_key = c.context.key_pem;
    grpc::ChannelArguments arguments;
    // The daemon is reached by address, while its certificate is issued for the hostname, so the
    // name to verify has to be given.
    arguments.SetSslTargetNameOverride("node-a");
    auto channel = grpc::CreateCustomChannel(*target_, grpc::SslCredentials(tls), arguments);
    auto stub = machine::v1alpha1::MachineService::NewStub(channel);
    grpc::ClientContext context;
    // Keeps a handshake that does not finish from holding up the test.
    context.set_deadline(absl::ToChronoTime(absl::Now() + absl::Seconds(10)));
    machine::v1alpha1::GetVersionResponse response;
    grpc::Status status = stub->GetVersion(&context, {}, &response);
    // A refused handshake leaves no connection, so the call fails as UNAVAILABLE and not with an
    // answer from the service. The valid case shows that the setup itself works.
    EXPECT_EQ(status.error_code(), c.want) << status.error_message();
  }
}

// Names in a certificate are the caller's to choose: one that reads like
// another log line stays inside its own, quoted.
TEST_F(CredentialsTest, DaemonLogQuotesNamesThatCouldForgeALine) {
  // The name contains a line end followed by text in the form of a log entry, and the group
  // contains a space. The certificate is otherwise valid, so the call succeeds and is logged.
  ContextSpec forged =
      IssuedContext("c", "", alpha_->ca, "eve\nGetVersion from root", {"ops x"}, Moment(), kDay);
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = alpha_->ca.cert_pem;
  tls.pem_cert_chain = forged.crt_pem;
  tls.pem_private_key = forged.key_pem;
  grpc::ChannelArguments arguments;
  arguments.SetSslTargetNameOverride("node-a");
  auto stub = machine::v1alpha1::MachineService::NewStub(
      grpc::CreateCustomChannel(*target_, grpc::SslCredentials(tls), arguments));
  grpc::ClientContext context;
  context.set_deadline(absl::ToChronoTime(absl::Now() + absl::Seconds(10)));
  machine::v1alpha1::GetVersionResponse response;
  grpc::Status status = stub->GetVersion(&context, {}, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // In the log the line end appears as a backslash and an n, so the entry stays on one line. Both
  // texts are in quotes, unlike the plain names carol and ops in the test of `gen client`.
  EXPECT_TRUE(daemon_->process().WaitForOutput(
      "GetVersion from \"eve\\nGetVersion from root\" (\"ops x\") ipv4:127.0.0.1:",
      absl::Seconds(10)))
      << daemon_->process().output();
}

}  // namespace
}  // namespace nimb::cli
