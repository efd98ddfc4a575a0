// The hint line after the final error: shown on a terminal for each dead
// end, and never through a pipe, where standard error stays exactly the
// error. Real runs: a machine served by nimbd-sim, configurations made by
// gen config.
#include <gtest/gtest.h>

#include <memory>

#include "absl/strings/str_replace.h"
#include "src/testing/nimbctl.h"
#include "src/testing/nimbd_sim.h"
#include "src/testing/subprocess.h"
#include "src/testing/temp_dir.h"
#include "src/testing/terminal.h"

namespace nimb {
namespace {

using testing::SubprocessResult;
using testing::TerminalProcess;

// Two generated clusters, alpha and beta; alpha's machine is served slowly
// by nimbd-sim, so that a short --timeout runs out.
class HintsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir("nimbctl-hints");
    for (std::string cluster : {"alpha", "beta"}) {
      SubprocessResult generated =
          testing::RunNimbctl({"gen", "config", "--cluster", cluster, "--name", "node-a",
                               "--hostname", "node-a", "-o", dir_->Path(cluster)});
      ASSERT_EQ(generated.exit_code, 0) << generated.err;
    }
    daemon_ = new testing::NimbdSim(
        {.machine_config = dir_->Path("alpha/machine.yaml"), .args = {"--latency", "2s"}});
    ASSERT_TRUE(daemon_->ready());
    *target_ = daemon_->address();
  }

  static void TearDownTestSuite() {
    delete daemon_;
    delete dir_;
  }

  // nimbctl with `args` and, unless empty, NIMBCONFIG naming `config`.
  static std::vector<std::string> Command(const std::string& config,
                                          const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "NIMBCONFIG",
                                     "HOME=" + dir_->Path("home")};
    if (!config.empty()) argv.push_back("NIMBCONFIG=" + dir_->Path(config));
    argv.push_back(NIMBCTL_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // Runs the command through pipes and on a terminal: standard error
  // through the pipe carries no hint, and the terminal shows the same
  // final error followed by `hint`.
  static void ExpectHint(const std::string& config, const std::vector<std::string>& args,
                         const std::string& hint) {
    SubprocessResult piped = testing::RunSubprocess(Command(config, args));
    EXPECT_NE(piped.exit_code, 0);
    EXPECT_EQ(piped.err.find("hint:"), std::string::npos) << piped.err;
    ASSERT_TRUE(piped.err.ends_with("\n")) << piped.err;
    std::string last_line = piped.err.substr(piped.err.rfind('\n', piped.err.size() - 2) + 1);

    TerminalProcess terminal(Command(config, args));
    EXPECT_EQ(terminal.Wait(), piped.exit_code);
    std::string shown = absl::StrReplaceAll(terminal.output(), {{"\r\n", "\n"}});
    EXPECT_TRUE(shown.ends_with(last_line + hint + "\n")) << shown;
  }

  static std::string target() { return *target_; }

  static testing::TempDir* dir_;
  static testing::NimbdSim* daemon_;
  static std::string* target_;
};

testing::TempDir* HintsTest::dir_ = nullptr;
testing::NimbdSim* HintsTest::daemon_ = nullptr;
std::string* HintsTest::target_ = new std::string;

TEST_F(HintsTest, NoClientConfiguration) {
  ExpectHint("", {"status"},
             "hint: create one with \"nimbctl gen config\" and \"nimbctl config merge\"");
}

TEST_F(HintsTest, ContextThatDoesNotExist) {
  ExpectHint("alpha/nimbconfig", {"--context", "alpha,gamma", "status"},
             "hint: the contexts are: alpha");
  ExpectHint("alpha/nimbconfig", {"--context", "alpha,g*", "status"},
             "hint: the contexts are: alpha");
}

TEST_F(HintsTest, DeadlineExceeded) {
  ExpectHint("alpha/nimbconfig", {"-e", target(), "--timeout", "300ms", "status"},
             "hint: raise --timeout for slow machines");
}

TEST_F(HintsTest, UnknownCommand) {
  ExpectHint("", {"stauts"}, "hint: did you mean \"status\"?");
  ExpectHint("", {"config", "use-contxt", "alpha"}, "hint: did you mean \"use-context\"?");
}

TEST_F(HintsTest, ServerCertificateOfAnotherCA) {
  ExpectHint("beta/nimbconfig", {"-e", target(), "status"},
             "hint: the context's CA is not the one that signed the machine's certificate");
}

TEST_F(HintsTest, NothingForOtherErrors) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"status", "extra"},
                                               {"validate", "config", "-f", "missing.yaml"}}) {
    TerminalProcess terminal(Command("alpha/nimbconfig", args));
    EXPECT_EQ(terminal.Wait(), 1);
    EXPECT_EQ(terminal.output().find("hint:"), std::string::npos) << terminal.output();
  }
}

}  // namespace
}  // namespace nimb
