// Commands that must refuse before they do any work whose result would be
// lost or harmful, run as the real binary: kubeconfig to a path that cannot
// take the credential never asks the machine for one, and config merge
// never writes contexts whose credentials cannot work.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cluster/v1alpha1/cluster.pb.h"
#include "src/testing/fake_machine.h"
#include "src/testing/nimbctl.h"
#include "src/testing/subprocess.h"
#include "src/testing/temp_dir.h"

namespace nimb::cli {
namespace {

using testing::SubprocessOptions;
using testing::SubprocessResult;

namespace fs = std::filesystem;

// Runs the binary with a fresh temporary directory as both HOME and working directory, so a test
// sees only the client configuration that it writes to config_ itself.
class ChecksFirstTest : public ::testing::Test {
 protected:
  SubprocessResult Nimbctl(std::vector<std::string> args) {
    SubprocessOptions options;
    options.env["HOME"] = dir_;
    // An entry without a value, unlike HOME above: a NIMBCONFIG from the environment of the test
    // run must not point the binary at another file.
    options.env["NIMBCONFIG"] = std::nullopt;
    options.working_directory = dir_;
    return testing::RunNimbctl(std::move(args), std::move(options));
  }

  // Must stay the first member: dir_ and config_ are initialized from it, in declaration order.
  testing::TempDir temp_{"nimbctl-checks-first"};
  const std::string dir_ = temp_.path();
  const std::string config_ = dir_ + "/.nimb/config";
};

// Tries a regular file, a directory and a dangling link as output paths, then a free one.
TEST_F(ChecksFirstTest, KubeconfigToAPathThatIsTakenAsksTheMachineForNothing) {
  const std::string target = "unix://" + dir_ + "/machine.sock";
  testing::FakeMachine machine({target}, grpc::InsecureServerCredentials());
  cluster::v1alpha1::GetKubeconfigResponse kubeconfig;
  kubeconfig.set_kubeconfig("apiVersion: v1\n");
  // The machine is ready to answer, so a request sent too early would succeed and be counted
  // instead of failing for some other reason.
  machine.On("GetKubeconfig", testing::Reply::Of(kubeconfig));
  testing::WriteFileText(config_, "contexts:\n  fleet:\n    endpoints: [\"" + target + "\"]\n");

  const std::string file = dir_ + "/kubeconfig";
  testing::WriteFileText(file, "kept\n");
  const std::string directory = dir_ + "/a-directory";
  fs::create_directory(directory);
  // The link's target does not exist, so a check that follows links would find the path free, and
  // opening it for writing could create "nowhere". The name itself is taken and has to be refused
  // like the others.
  const std::string dangling = dir_ + "/dangling";
  fs::create_symlink(dir_ + "/nowhere", dangling);
  for (const std::string& path : {file, directory, dangling}) {
    SubprocessResult r = Nimbctl({"kubeconfig", "-o", path});
    EXPECT_EQ(r.exit_code, 1) << path;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              absl::StrCat("create generated file \"", path, "\": open ", path, ": file exists\n"));
  }
  // Counts calls of any method over all three runs, so not even a different request may precede
  // the refusal.
  EXPECT_EQ(machine.calls(), 0);
  EXPECT_EQ(testing::ReadFileText(file), "kept\n");
  EXPECT_FALSE(fs::exists(dir_ + "/nowhere"));

  // A free path still gets the credential.
  SubprocessResult written = Nimbctl({"kubeconfig", "-o", dir_ + "/new"});
  EXPECT_EQ(written.exit_code, 0) << written.err;
  EXPECT_EQ(testing::ReadFileText(dir_ + "/new"), "apiVersion: v1\n");
  // Exactly one call, which also shows that the zero above came from the refusals and not from a
  // counter that never moves.
  EXPECT_EQ(machine.calls("GetKubeconfig"), 1);
}

// The credential values ("ca", "crt", "key") of a client configuration that
// gen config made for a cluster of its own.
struct Credentials {
  std::string ca, crt, key;
};

// Each call uses its own cluster name and output directory, so two calls give separate CAs and
// keys that the merge test can mix.
Credentials GeneratedCredentials(const std::string& dir, const std::string& cluster) {
  SubprocessResult generated =
      testing::RunNimbctl({"gen", "config", "--cluster", cluster, "--name", "n", "--hostname", "n",
                           "-o", dir + "/" + cluster});
  // EXPECT, not ASSERT, because ASSERT needs a function that returns void. After a failure the
  // function goes on.
  EXPECT_EQ(generated.exit_code, 0) << generated.err;
  const std::string text = testing::ReadFileText(dir + "/" + cluster + "/nimbconfig");
  auto value = [&](const std::string& key) {
    std::smatch match;
    // Takes the rest of an indented line: "\n    ca: abc\n" gives "abc". The leading newline and
    // blanks keep the key from matching inside a longer word. A miss is reported with the whole
    // text and yields an empty string.
    EXPECT_TRUE(std::regex_search(text, match, std::regex("\n +" + key + ": *(\\S+)\n"))) << text;
    return match[1].str();
  };
  return {value("ca"), value("crt"), value("key")};
}

// The two-space indent makes the result an entry beneath a "contexts:" line, so several can be
// appended one after another. Values are inserted as given, which lets the cases below pass broken
// ones.
std::string ContextYaml(const std::string& name, const Credentials& c) {
  return absl::StrCat("  ", name, ":\n    endpoints: [10.0.0.1]\n    ca: ", c.ca,
                      "\n    crt: ", c.crt, "\n    key: ", c.key, "\n");
}

// Every refused merge must leave the existing configuration byte for byte as it was.
TEST_F(ChecksFirstTest, MergeRefusesAFileWithCredentialsThatCannotWork) {
  const Credentials alpha = GeneratedCredentials(dir_, "alpha");
  const Credentials beta = GeneratedCredentials(dir_, "beta");
  const std::string original = "context: home\ncontexts:\n  home:\n    endpoints: [h]\n";
  testing::WriteFileText(config_, original);

  struct Case {
    std::string name;
    std::string file_content;
    std::string error_start;  // after "merge FILE: "
  };
  // Each row spoils one credential and keeps the others from a working set, so the error can come
  // only from that one. In the third row alpha's certificate meets beta's key, and the good
  // context listed first must not be merged either. That row's expected text stops after the
  // prefix, leaving the detail of the key mismatch open.
  const Case cases[] = {
      {"a CA that is not base64",
       "contexts:\n" + ContextYaml("broken", {"not*base64", alpha.crt, alpha.key}),
       "context \"broken\": decode client CA: credential must be base64-encoded PEM\n"},
      {"a CA that decodes to no certificate",
       "contexts:\n" + ContextYaml("empty-ca", {"Q0E=", alpha.crt, alpha.key}),
       "context \"empty-ca\": client CA contains no certificates\n"},
      {"a key of another certificate, beside a good context",
       "context: good\ncontexts:\n" + ContextYaml("good", alpha) +
           ContextYaml("mixed", {alpha.ca, alpha.crt, beta.key}),
       "context \"mixed\": load client key pair: "},
      {"a certificate that is not base64",
       "contexts:\n" + ContextYaml("bad-crt", {alpha.ca, "no-base64!", alpha.key}),
       "context \"bad-crt\": decode client certificate: credential must be base64-encoded PEM\n"},
  };
  // The cases share one configuration file, so the unchanged content checked at the end of each is
  // also the starting point of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_ + "/incoming.yaml";
    testing::WriteFileText(file, c.file_content);
    SubprocessResult r = Nimbctl({"config", "merge", file});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(absl::StrCat("merge ", file, ": ", c.error_start))) << r.err;
    EXPECT_EQ(testing::ReadFileText(config_), original);
    // No backup may appear either: the refusal has to come before the merge starts replacing the
    // file.
    EXPECT_FALSE(fs::exists(config_ + ".bak"));
  }

  // Working credentials, and a context with none (a Unix socket's), merge.
  const std::string good = dir_ + "/good.yaml";
  // The incoming file names alpha as its current context, and the expected output shows that this
  // replaces "home" from the original.
  testing::WriteFileText(good, "context: alpha\ncontexts:\n" + ContextYaml("alpha", alpha) +
                                   "  local:\n    endpoints: [\"unix:///run/m.sock\"]\n");
  SubprocessResult merged = Nimbctl({"config", "merge", good});
  EXPECT_EQ(merged.exit_code, 0) << merged.err;
  EXPECT_EQ(merged.out,
            "added context \"alpha\"\nadded context \"local\"\ncurrent context is \"alpha\"\n");
}

}  // namespace
}  // namespace nimb::cli
