// nimbctl as a user runs it: help and exit statuses, parser messages, the
// version line, and the offline commands with their files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "absl/strings/str_cat.h"
#include "src/testing/nimbctl.h"
#include "src/testing/subprocess.h"
#include "src/testing/temp_dir.h"

namespace {

using nimb::testing::RunSubprocess;
using nimb::testing::SubprocessOptions;
using nimb::testing::SubprocessResult;

class NimbctlTest : public ::testing::Test {
 protected:
  SubprocessResult Run(std::vector<std::string> args, SubprocessOptions options = {}) {
    options.env.emplace("HOME", dir_);
    options.env.emplace("NIMBCONFIG", std::nullopt);
    if (options.working_directory.empty()) options.working_directory = dir_;
    return nimb::testing::RunNimbctl(std::move(args), std::move(options));
  }

  SubprocessResult Gen(std::vector<std::string> extra = {}, SubprocessOptions options = {}) {
    std::vector<std::string> args = {"gen",    "config", "--cluster",  "alpha",
                                     "--name", "node-a", "--hostname", "node-a"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args, std::move(options));
  }

  std::string Read(const std::string& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }

  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  nimb::testing::TempDir temp_{"nimbctl-main"};
  const std::string dir_ = temp_.path();
};

TEST_F(NimbctlTest, HelpOnStandardOutputWithStatusZero) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"--help"}, {"gen"}, {"validate"}, {"k3s"}, {"status", "-h"}, {"help", "logs"}}) {
    SubprocessResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << args.size();
    EXPECT_NE(r.out.find("Usage:"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  std::string help = Run({}).out;
  std::vector<std::string> commands = {
      "apply-config", "completion", "gen",      "help",   "k3s",      "kubeconfig", "logs",
      "metrics",      "reboot",     "shutdown", "status", "validate", "version"};
  size_t last = 0;
  for (const std::string& c : commands) {
    size_t at = help.find("\n  " + c + " ");
    ASSERT_NE(at, std::string::npos) << c;
    EXPECT_GT(at, last) << c;
    last = at;
  }
}

TEST_F(NimbctlTest, ParserErrorsPrintedOnceWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"status", "extra"}, "unknown command \"extra\" for \"nimbctl status\"\n"},
      {{"version", "x"}, "unknown command \"x\" for \"nimbctl version\"\n"},
      {{"k3s", "status", "x"}, "unknown command \"x\" for \"nimbctl k3s status\"\n"},
      {{"logs"}, "accepts 1 arg(s), received 0\n"},
      {{"gen", "config", "--hostname", "h"}, "required flag(s) \"cluster\", \"name\" not set\n"},
      {{"status", "--bogus"}, "unknown flag: --bogus\n"},
  };
  for (const Case& c : cases) {
    SubprocessResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(NimbctlTest, VersionLineWithoutClientConfiguration) {
  SubprocessResult r = Run({"version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("nimbctl ")) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  EXPECT_NE(r.out.find(" ("), std::string::npos);
}

TEST_F(NimbctlTest, FailedWriteToStandardOutputIsAnError) {
  SubprocessResult r = RunSubprocess(
      {"/bin/sh", "-c", absl::StrCat("exec '", NIMBCTL_PATH, "' version >/dev/full")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "write /dev/stdout: no space left on device\n");
}

TEST_F(NimbctlTest, BashCompletion) {
  SubprocessResult r = Run({"completion", "bash"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("complete "), std::string::npos);
}

TEST_F(NimbctlTest, GenConfigWritesBothFilesOwnerOnly) {
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    std::string out = absl::StrCat(dir_, "/mask", mask);
    SubprocessOptions options;
    options.umask = mask;
    options.working_directory = dir_;
    SubprocessResult r = Gen({"-o", absl::StrCat("mask", mask, "/nested")}, options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, absl::StrCat("mask", mask, "/nested/machine.yaml\nmask", mask,
                                  "/nested/nimbconfig\n"));
    EXPECT_EQ(Mode(out + "/nested/machine.yaml"), 0600u);
    EXPECT_EQ(Mode(out + "/nested/nimbconfig"), 0600u);
    EXPECT_EQ(Mode(out + "/nested"), 0700u & ~mask);
  }
  SubprocessResult here = Gen();
  EXPECT_EQ(here.out, "machine.yaml\nnimbconfig\n");
  std::string machine = Read(dir_ + "/machine.yaml");
  EXPECT_NE(machine.find("dhcp: true"), std::string::npos);
  EXPECT_NE(machine.find("version: v1.33.3+k3s1"), std::string::npos);
  EXPECT_NE(machine.find("installMode: airgap"), std::string::npos);

  SubprocessOptions from_file;
  SubprocessResult valid = Run({"validate", "config", "-f", "machine.yaml"});
  EXPECT_EQ(valid.exit_code, 0) << valid.err;
  EXPECT_EQ(valid.out, "configuration is valid\n");
}

TEST_F(NimbctlTest, GenConfigNeverOverwrites) {
  ASSERT_EQ(Gen().exit_code, 0);
  std::string before = Read(dir_ + "/machine.yaml");
  SubprocessResult again = Gen();
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "create generated file \"machine.yaml\": open machine.yaml: file exists\n");
  EXPECT_EQ(Read(dir_ + "/machine.yaml"), before);

  std::filesystem::remove(dir_ + "/machine.yaml");
  SubprocessResult second_fails = Gen();
  EXPECT_EQ(second_fails.exit_code, 1);
  EXPECT_EQ(second_fails.err,
            "create generated file \"nimbconfig\": open nimbconfig: file exists\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/machine.yaml"));
}

TEST_F(NimbctlTest, GenConfigWriteFailureLeavesNoPartialFile) {
  SubprocessOptions options;
  options.file_size_limit = 1024;
  options.ignore_sigxfsz = true;
  SubprocessResult r = Gen({}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("write generated file \"machine.yaml\": write machine.yaml: "))
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/machine.yaml"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/nimbconfig"));
}

TEST_F(NimbctlTest, GenConfigDoesNotFollowSymbolicLinks) {
  std::filesystem::create_symlink(dir_ + "/elsewhere", dir_ + "/machine.yaml");
  SubprocessResult r = Gen();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/elsewhere"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/nimbconfig"));
}

TEST_F(NimbctlTest, GenConfigStaticInterface) {
  SubprocessResult once = Gen({"--dhcp=false", "--address", "10.0.0.5/24", "--gateway", "10.0.0.1",
                               "--dns", "10.0.0.2,10.0.0.3", "-o", "once"});
  ASSERT_EQ(once.exit_code, 0) << once.err;
  SubprocessResult twice = Gen({"--dhcp=false", "--address", "10.0.0.5/24", "--gateway", "10.0.0.1",
                                "--dns", "10.0.0.2", "--dns", "10.0.0.3", "-o", "twice"});
  ASSERT_EQ(twice.exit_code, 0) << twice.err;
  for (const char* which : {"/once/machine.yaml", "/twice/machine.yaml"}) {
    std::string machine = Read(dir_ + which);
    EXPECT_NE(machine.find("10.0.0.5/24"), std::string::npos);
    EXPECT_NE(machine.find("gateway: 10.0.0.1"), std::string::npos);
    EXPECT_NE(machine.find("10.0.0.2"), std::string::npos);
    EXPECT_NE(machine.find("10.0.0.3"), std::string::npos);
  }
}

TEST_F(NimbctlTest, GenConfigInvalidInputExitsTwo) {
  SubprocessResult r = Gen({"--address", "10.0.0.5/24"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err,
            "machine.network.interfaces[0].addresses: must be empty when DHCP is enabled\n"
            "machine configuration is invalid: generated configuration\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/machine.yaml"));
}

TEST_F(NimbctlTest, ValidateConfigMessages) {
  SubprocessOptions empty;
  SubprocessResult r = Run({"validate", "config"}, empty);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "machine configuration is invalid: machine configuration is empty\n");

  SubprocessResult missing = Run({"validate", "config", "-f", "nope.yaml"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(
      missing.err,
      "open machine configuration \"nope.yaml\": open nope.yaml: no such file or directory\n");

  SubprocessOptions two_violations;
  two_violations.stdin_data = "apiVersion: config.nimb.dev/v1alpha1\nkind: Other\n";
  SubprocessResult invalid = Run({"validate", "config", "-f", "-"}, two_violations);
  EXPECT_EQ(invalid.exit_code, 2);
  EXPECT_TRUE(
      invalid.err.starts_with("kind: must be MachineConfig\n"
                              "metadata.name: must be a valid DNS name\n"))
      << invalid.err;
  EXPECT_TRUE(invalid.err.ends_with("\nmachine configuration is invalid\n"));

  SubprocessOptions unknown_key;
  unknown_key.stdin_data = "metadata:\n  labels: x\n";
  SubprocessResult decode = Run({"validate", "config"}, unknown_key);
  EXPECT_EQ(decode.exit_code, 2);
  EXPECT_TRUE(
      decode.err.starts_with("machine configuration is invalid: decode machine configuration: "))
      << decode.err;
}

TEST_F(NimbctlTest, ValidateConfigSizeLimit) {
  std::string at_limit = dir_ + "/at-limit.yaml";
  std::string over = dir_ + "/over.yaml";
  {
    std::string body = "# " + std::string(4194304 - 3, 'x') + "\n";
    std::ofstream(at_limit) << body;
    std::ofstream(over) << body << "\n";
  }
  SubprocessResult r = Run({"validate", "config", "-f", over});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "machine configuration exceeds size limit\n");
  SubprocessResult parsed = Run({"validate", "config", "-f", at_limit});
  EXPECT_EQ(parsed.exit_code, 2) << parsed.err;
  EXPECT_NE(parsed.err.find("decode machine configuration"), std::string::npos) << parsed.err;
}

}  // namespace
