// One command over several client contexts, run as the real nimbctl against
// real nimbd-sim processes over loopback TCP with mutual TLS. Each machine
// comes from its own `gen config` run, so every context has its own CA,
// certificate and key, as an operator's merged fleet has.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "src/clientconfig/config.h"
#include "src/testing/nimbctl.h"
#include "src/testing/nimbd_sim.h"
#include "src/testing/output_lines.h"
#include "src/testing/subprocess.h"
#include "src/testing/temp_dir.h"

namespace nimb::cli {
namespace {

using testing::Subprocess;
using testing::SubprocessOptions;
using testing::SubprocessResult;

constexpr absl::Duration kPatience = absl::Seconds(20);
// The names are in sorted order, which is also the order of result rows. Tests rely on this when
// they match row i + 1 to machine i, and daemons_ is filled in the same order: index 0 is alpha,
// index 1 is beta.
const std::vector<std::string> kMachines = {"alpha", "beta", "gamma"};

// The newline is part of the text, so a match covers the complete message line.
std::string Refusal(const std::string& flag) {
  return flag + " selects the targets of one context: it cannot be used with several contexts\n";
}

// Three machines, each generated and served on its own, and client
// configurations that reach them: "fleet" with their three contexts, and
// "broken" with a fourth context, "broken", whose key belongs to another
// context's certificate.
class ContextsTest : public ::testing::Test {
 protected:
  // This runs once for the suite, so all tests share the same daemons and configurations. For each
  // machine the order is fixed: generate its files, start the daemon on them, and only then build
  // the client context, since the address to put into it comes from the running daemon.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir("nimbctl-contexts");
    clientconfig::Config fleet;
    for (const std::string& name : kMachines) {
      const std::string out = dir_->Path(name);
      SubprocessResult generated =
          testing::RunNimbctl({"gen", "config", "--cluster", name, "--name", "node-" + name,
                               "--hostname", "node-" + name, "-o", out});
      ASSERT_EQ(generated.exit_code, 0) << generated.err;
      auto daemon = std::make_unique<testing::NimbdSim>(
          testing::NimbdSimOptions{.machine_config = out + "/machine.yaml",
                                   .state_dir = out + "/state",
                                   .log = testing::NimbdSimLog::kToFile,
                                   .log_file = out + "/daemon.log"});
      ASSERT_TRUE(daemon->ready());
      (*targets_)[name] = daemon->address();
      daemons_->push_back(std::move(daemon));

      Expected<clientconfig::Config> generated_config =
          clientconfig::Load(testing::ReadFileText(out + "/nimbconfig"));
      ASSERT_TRUE(generated_config) << generated_config.error().message();
      // The generated context is named after the cluster, which is why the machine's name is
      // passed as `--cluster` above.
      clientconfig::Context context = generated_config->contexts.at(name);
      // The generated endpoint is replaced by the loopback address on which this daemon really
      // listens.
      context.endpoints = {(*targets_)[name]};
      fleet.contexts[name] = context;
    }
    // Commands run without `--context` therefore go to alpha.
    fleet.context = "alpha";
    WriteConfig(fleet, "fleet");
    // The copy keeps alpha's endpoint, CA and certificate and takes only the key from beta, so its
    // failures carry alpha's address. It is added after "fleet" has been written, which leaves
    // that file with three contexts.
    clientconfig::Context broken = fleet.contexts.at("alpha");
    broken.key = fleet.contexts.at("beta").key;
    fleet.contexts["broken"] = broken;
    WriteConfig(fleet, "broken");
  }

  static void TearDownTestSuite() {
    // The daemons go first because their state and log files lie inside the directory that is
    // deleted next.
    daemons_->clear();
    delete dir_;
  }

  static void WriteConfig(const clientconfig::Config& config, const std::string& name) {
    // A failed assertion returns from this helper only; the caller goes on, but the failure is
    // still recorded.
    Expected<std::string> text = clientconfig::Marshal(config);
    ASSERT_TRUE(text) << text.error().message();
    testing::WriteFileText(dir_->Path(name), *text);
  }

  // nimbctl with the configuration `config`.
  static SubprocessResult Nimbctl(std::vector<std::string> args,
                                  const std::string& config = "fleet") {
    // Pointing the home directory into the temporary one keeps the operator's real configuration
    // out of the tests.
    return testing::RunNimbctl(std::move(args), dir_->Path(config), dir_->Path("home"));
  }

  static std::string Target(const std::string& machine) { return targets_->at(machine); }

  // The `version --remote` output for `contexts`, with a CONTEXT column.
  static std::string VersionTable(const std::string& client_line, const std::string& server,
                                  const std::vector<std::string>& contexts) {
    // Cells are separated by tabs and laid out by testing::Table. Rows appear in the order passed,
    // so callers give the contexts in name order even when the flag does not: `gamma,alpha` is
    // expected as alpha, gamma.
    std::vector<std::string> rows = {"CONTEXT\tTARGET\tSERVER VERSION"};
    for (const std::string& context : contexts) {
      rows.push_back(absl::StrCat(context, "\t", Target(context), "\t", server));
    }
    return absl::StrCat(client_line, "\n", testing::Table(rows));
  }

  // The daemons' version as `version --remote` shows it (all three are the
  // same program).
  static std::string ServerVersion() {
    // With a single context the table has no CONTEXT column, so alpha's row starts with its
    // address; the expression captures the rest of that last line.
    SubprocessResult version = Nimbctl({"--context", "alpha", "version", "--remote"});
    EXPECT_EQ(version.exit_code, 0) << version.err;
    std::smatch found;
    // The checks here are not fatal because gtest's fatal assertions need a function that returns
    // void. Without a match the capture is empty, and so is the returned version.
    EXPECT_TRUE(
        std::regex_search(version.out, found, std::regex("\n" + Target("alpha") + " +(.+)\n$")))
        << version.out;
    return found[1].str();
  }

  static std::string ClientLine() {
    SubprocessResult version = Nimbctl({"version"});
    EXPECT_EQ(version.exit_code, 0) << version.err;
    // Only the first line is kept; it is the part that `version --remote` prints ahead of its
    // table.
    return version.out.substr(0, version.out.find('\n'));
  }

  static testing::TempDir* dir_;
  static std::map<std::string, std::string>* targets_;
  static std::vector<std::unique_ptr<testing::NimbdSim>>* daemons_;
};

testing::TempDir* ContextsTest::dir_ = nullptr;
std::map<std::string, std::string>* ContextsTest::targets_ = new std::map<std::string, std::string>;
std::vector<std::unique_ptr<testing::NimbdSim>>* ContextsTest::daemons_ =
    new std::vector<std::unique_ptr<testing::NimbdSim>>;

TEST_F(ContextsTest, SelectionsOfContexts) {
  const std::string client = ClientLine();
  const std::string server = ServerVersion();
  // One selected context gives the plain table without a CONTEXT column, whether it was chosen by
  // default, by name or by a pattern.
  auto single = [&](const std::string& machine) {
    return absl::StrCat(
        client, "\n", testing::Table({"TARGET\tSERVER VERSION", Target(machine) + "\t" + server}));
  };
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    int exit_code;
    std::string out;
    std::string err;  // a prefix of standard error
  };
  // A blank value counts as no selection, but a list with only a comma is an error, even after a
  // valid `--context alpha`. Such flag errors leave standard output empty, while names and
  // patterns that fail against the configuration are reported after the client line. Selected
  // contexts are listed once and in name order: `[ab]*,alpha` gives alpha, beta. Options that pick
  // targets are refused only with several contexts; with one, `-e` is used and the connection
  // itself fails.
  const std::vector<Case> cases = {
      {"current context", {}, 0, single("alpha"), ""},
      {"empty value", {"--context", ""}, 0, single("alpha"), ""},
      {"blank value", {"--context", "  "}, 0, single("alpha"), ""},
      {"list naming nothing",
       {"--context", ","},
       1,
       "",
       "invalid argument \",\" for \"--context\" flag: must name at least one context or "
       "pattern\n"},
      {"blank list naming nothing",
       {"--context", "alpha", "--context", " , "},
       1,
       "",
       "invalid argument \" , \" for \"--context\" flag: must name at least one context or "
       "pattern\n"},
      {"exact name", {"--context", "beta"}, 0, single("beta"), ""},
      {"exact name, padded", {"--context", " gamma "}, 0, single("gamma"), ""},
      {"pattern matching one", {"--context", "g*"}, 0, single("gamma"), ""},
      {"list",
       {"--context", "gamma,alpha"},
       0,
       VersionTable(client, server, {"alpha", "gamma"}),
       ""},
      {"repeated flag",
       {"--context", "beta", "--context=gamma"},
       0,
       VersionTable(client, server, {"beta", "gamma"}),
       ""},
      {"all", {"--context", "*"}, 0, VersionTable(client, server, kMachines), ""},
      {"bracket and repeated match",
       {"--context", "[ab]*,alpha"},
       0,
       VersionTable(client, server, {"alpha", "beta"}),
       ""},
      {"pattern matching nothing",
       {"--context", "alpha,z*"},
       1,
       client + "\n",
       "no client context matches \"z*\"\n"},
      {"unknown name",
       {"--context", "alpha,delta"},
       1,
       client + "\n",
       "client context \"delta\" does not exist\n"},
      {"unclosed bracket",
       {"--context", "[ab"},
       1,
       client + "\n",
       "invalid context pattern \"[ab\": "},
      {"one context with -e",
       {"--context", "alpha", "-e", Target("beta")},
       1,
       client + "\n" + testing::Table({"TARGET\tSERVER VERSION"}),
       Target("beta") + ": "},  // alpha's CA does not trust beta's machine
      {"-e with several",
       {"--context", "*", "-e", Target("alpha")},
       1,
       client + "\n",
       Refusal("--endpoints")},
      {"-n with several",
       {"--context", "alpha,beta", "-n", "node-alpha"},
       1,
       client + "\n",
       Refusal("--nodes")},
      {"--insecure with several",
       {"--context", "*", "--insecure"},
       1,
       client + "\n",
       Refusal("--insecure")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"--timeout", "10s", "version", "--remote"});
    SubprocessResult r = Nimbctl(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    // An empty prefix matches any text, so successful cases need their own check that nothing was
    // written to standard error.
    if (c.exit_code == 0) {
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST_F(ContextsTest, OneContextIsAsItsOwnConfiguration) {
  for (const std::string& machine : kMachines) {
    // The generated configuration still has its original endpoint, so this run needs `-e` to reach
    // the daemon.
    SubprocessResult own = testing::RunNimbctl(
        {"--config", dir_->Path(machine + "/nimbconfig"), "-e", Target(machine), "status"});
    SubprocessResult selected = Nimbctl({"--context", machine, "status"});
    EXPECT_EQ(selected.exit_code, 0) << selected.err;
    // Only the text before "Configured" is compared. If the word were missing, find would return
    // npos and the whole outputs would be compared.
    EXPECT_EQ(selected.out.substr(0, selected.out.find("Configured")),
              own.out.substr(0, own.out.find("Configured")));
    // The first column is TARGET, so a single selected context adds no CONTEXT column.
    EXPECT_TRUE(selected.out.starts_with("TARGET ")) << selected.out;
  }
}

TEST_F(ContextsTest, BrokenCredentialsFailOnlyTheirContext) {
  // The pattern matches four contexts here, the three working ones and "broken".
  SubprocessResult r = Nimbctl({"--context", "*", "--timeout", "10s", "status"}, "broken");
  EXPECT_EQ(r.exit_code, 1);
  std::vector<std::string> lines = absl::StrSplit(r.out, '\n', absl::SkipEmpty());
  // The header and three rows make four lines: a context that fails gets no row in the table and
  // still turns the exit code to 1.
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("CONTEXT +TARGET +NODE +HOSTNAME .*")));
  for (size_t i = 0; i < kMachines.size(); ++i) {
    const std::string& machine = kMachines[i];
    // The row index relies on the sorted order of kMachines, with the header at index 0.
    EXPECT_TRUE(std::regex_match(lines[i + 1],
                                 std::regex(machine + " +" + Target(machine) + " +node-" + machine +
                                            " +node-" + machine + " +RUNNING +true .*")))
        << lines[i + 1];
  }
  // The failure line, then the error printed at exit, both naming the
  // context.
  const std::string broken = "broken/" + Target("alpha") + ": ";
  // The prefix holds alpha's address because "broken" is a copy of alpha's context. The name in
  // front is what tells the two apart.
  std::vector<std::string> failures = absl::StrSplit(r.err, '\n', absl::SkipEmpty());
  ASSERT_EQ(failures.size(), 2u) << r.err;
  EXPECT_TRUE(failures[0].starts_with(broken + "Unknown: ")) << r.err;
  EXPECT_TRUE(failures[1].starts_with(broken)) << r.err;
}

TEST_F(ContextsTest, StructuredElementsNameTheirContext) {
  // One context succeeds and one fails: the exit code is 1, but both elements are still in the
  // output, one with a version and the other with an error object.
  SubprocessResult json =
      Nimbctl({"--context", "beta,broken", "version", "--remote", "-o", "json"}, "broken");
  EXPECT_EQ(json.exit_code, 1);
  // Matching the raw text also pins the field order: context, target, then the result.
  EXPECT_NE(json.out.find(absl::StrCat(R"({"context":"beta","target":")", Target("beta"),
                                       R"(","version":{)")),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find(absl::StrCat(R"({"context":"broken","target":")", Target("alpha"),
                                       R"(","error":{"code":"Unknown","message":)")),
            std::string::npos)
      << json.out;

  SubprocessResult yaml = Nimbctl({"--context", "alpha,gamma", "status", "-o", "yaml"});
  EXPECT_EQ(yaml.exit_code, 0) << yaml.err;
  for (const std::string machine : {"alpha", "gamma"}) {
    // The YAML elements follow the same order, with the context as the first key of each list
    // item.
    EXPECT_NE(yaml.out.find(absl::StrCat("- context: ", machine, "\n  target: ", Target(machine),
                                         "\n  status:\n")),
              std::string::npos)
        << yaml.out;
  }

  // A single context keeps the shape without a context field, so the extra field depends on how
  // many contexts are selected.
  SubprocessResult one = Nimbctl({"--context", "alpha", "status", "-o", "json"});
  EXPECT_EQ(one.out.find("\"context\""), std::string::npos) << one.out;
}

TEST_F(ContextsTest, SingleTargetCommandsCountEveryContext) {
  // Each context contributes its one endpoint, so the two add up to two targets, and the command
  // refuses before it prints any configuration.
  SubprocessResult several = Nimbctl({"--context", "alpha,beta", "get-config"});
  EXPECT_EQ(several.exit_code, 1);
  EXPECT_EQ(several.out, "");
  EXPECT_EQ(several.err, "get-config requires exactly one target, got 2\n");

  // In "fleet" the pattern matches only beta, so a pattern is accepted as long as it leads to
  // exactly one target.
  SubprocessResult one = Nimbctl({"--context", "b*", "get-config"});
  EXPECT_EQ(one.exit_code, 0) << one.err;
  EXPECT_NE(one.out.find("    name: node-beta\n    cluster: beta\n"), std::string::npos) << one.out;
}

TEST_F(ContextsTest, DiffConfigNamesTheContext) {
  // Both machines are compared with alpha's file, so alpha is in sync and beta differs. One
  // difference is enough for exit code 1, and the error line names only the context that differs.
  SubprocessResult r =
      Nimbctl({"--context", "alpha,beta", "diff-config", "-f", dir_->Path("alpha/machine.yaml")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.starts_with("alpha/" + Target("alpha") + ": in sync\n")) << r.out;
  EXPECT_NE(r.out.find("--- beta/" + Target("beta")), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "beta/" + Target("beta") + ": configuration differs\n");
}

TEST_F(ContextsTest, WatchShowsTheContextColumn) {
  // The environment is set by hand because the Nimbctl helper returns only when the command has
  // ended, while a watch has to be observed and interrupted as it runs.
  SubprocessOptions options;
  options.env["NIMBCONFIG"] = dir_->Path("fleet");
  options.env["HOME"] = dir_->Path("home");
  Subprocess watch({NIMBCTL_PATH, "--context", "gamma,beta", "status", "--watch"}, options);
  for (const std::string machine : {"beta", "gamma"}) {
    // Both rows must have arrived before the interrupt is sent; otherwise the watch could end
    // before one of the machines was shown.
    ASSERT_TRUE(watch.WaitForOutput(absl::StrCat("  ", machine, "  ", Target(machine), "  node-"),
                                    kPatience))
        << watch.output();
  }
  // An interrupt is the normal end of a watch, hence exit code 0 below.
  watch.Signal(SIGINT);
  SubprocessResult r = watch.Wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Exactly two blanks separate the column names: the header is printed before the rows, so longer
  // values in them do not widen it.
  EXPECT_TRUE(
      r.out.starts_with("TIME  CONTEXT  TARGET  NODE  HOSTNAME  STAGE  READY  CONDITIONS\n"))
      << r.out;
}

TEST_F(ContextsTest, PrefixedLogsNameTheContextOfEachLine) {
  SubprocessResult r = Nimbctl({"--context", "alpha,gamma", "logs", "nimbd", "--prefix"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string alpha = absl::StrCat("alpha/", Target("alpha"));
  const std::string gamma = absl::StrCat("gamma/", Target("gamma"));
  // Prefixes are padded to the longest one. The two context names have equal length, so a
  // difference can only come from the addresses.
  const size_t width = std::max(alpha.size(), gamma.size());
  std::map<std::string, int> lines_per_prefix;
  for (absl::string_view line : absl::StrSplit(r.out, '\n', absl::SkipEmpty())) {
    // The three extra characters are the separator " | ", so the key is the complete padded prefix
    // of the line.
    ++lines_per_prefix[std::string(line.substr(0, width + 3))];
  }
  const auto padded = [width](const std::string& name) {
    return name + std::string(width - name.size(), ' ') + " | ";
  };
  EXPECT_GT(lines_per_prefix[padded(alpha)], 0) << r.out;
  EXPECT_GT(lines_per_prefix[padded(gamma)], 0) << r.out;
  // The lookups above would insert a missing prefix with a count of zero, but they also require
  // counts above zero. A size of two therefore means that no line carried any other prefix.
  EXPECT_EQ(lines_per_prefix.size(), 2u) << r.out;
}

// The batches take the contexts in the order given, so that a canary
// context listed first goes first; the results stay in context order.
TEST_F(ContextsTest, RollingRebootWaitsForEveryContextsMachinesInTheOrderGiven) {
  // A batch size of 1 with two machines gives two batches, beta's first as listed in the flag. The
  // JSON below still puts alpha first, so order of execution and order of results are checked
  // separately.
  SubprocessResult r = Nimbctl({"--context", "beta,alpha", "reboot", "--batch", "1", "--wait",
                                "--wait-timeout", "30s", "-o", "json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            absl::StrCat("[{\"context\":\"alpha\",\"target\":\"", Target("alpha"),
                         "\",\"reboot\":{\"accepted\":true},\"back\":true},"
                         "{\"context\":\"beta\",\"target\":\"",
                         Target("beta"), "\",\"reboot\":{\"accepted\":true},\"back\":true}]\n"));
  EXPECT_EQ(r.err, "batch 1/2: 1 machine back, 0 failed\nbatch 2/2: 1 machine back, 0 failed\n");
  // The log lines start with their time to the millisecond, which sorts
  // as text.
  auto last_reboot = [](const testing::NimbdSim& daemon) {
    const std::string log = daemon.Log();
    // The search runs from the end of the log to find the latest reboot, so earlier ones in the
    // shared daemon's log do not matter.
    const size_t at = log.rfind("reboot requested");
    EXPECT_NE(at, std::string::npos) << log;
    // The check above does not stop the function, so a missing entry ends here with an empty
    // string.
    if (at == std::string::npos) return std::string();
    const size_t line = log.rfind('\n', at);
    // The line's first 24 characters hold its time. When the entry is on the first line there is
    // no newline before it, and the text is taken from position 0.
    return log.substr(line == std::string::npos ? 0 : line + 1, 24);
  };
  // Index 1 is beta and index 0 is alpha, so this requires beta's reboot to have been requested
  // strictly earlier.
  EXPECT_LT(last_reboot(*(*daemons_)[1]), last_reboot(*(*daemons_)[0]));
}

TEST_F(ContextsTest, CompletionOffersNamesAfterAComma) {
  // Each candidate repeats what was typed before the last comma, including blanks and the
  // `--context=` form, because it replaces the whole word. `gamma, alpha,` thus leaves only beta.
  // A pattern does not count as naming a context, so `g*,` still offers gamma. `beta,b` offers
  // nothing: beta is the only name starting with b, and it is already listed.
  struct Case {
    std::vector<std::string> words;
    std::string out;
  } cases[] = {
      {{"--context", ""}, "alpha\nbeta\ngamma\n:0\n"},
      // Names already in the list are not offered again.
      {{"--context", "alpha,"}, "alpha,beta\nalpha,gamma\n:0\n"},
      {{"--context", "gamma, alpha,"}, "gamma, alpha,beta\n:0\n"},
      {{"--context", "g*,"}, "g*,alpha\ng*,beta\ng*,gamma\n:0\n"},
      {{"--context=beta,g"}, "--context=beta,gamma\n:0\n"},
      {{"--context=beta,b"}, ":0\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"__complete"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(Nimbctl(args).out, c.out) << absl::StrJoin(c.words, " ");
  }
}

}  // namespace
}  // namespace nimb::cli
