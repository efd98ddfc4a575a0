// A machine configuration read from standard input, as the real binary
// reads it: on a terminal the reader is told what is awaited, an interrupt
// ends the wait as it ends any command, and Ctrl-D still ends the document;
// through a pipe nothing is added.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "src/testing/nimbctl.h"
#include "src/testing/temp_dir.h"
#include "src/testing/terminal.h"

namespace nimb::cli {
namespace {

using testing::TerminalProcess;

constexpr char kNotice[] =
    "reading the machine configuration from standard input; end it with Ctrl-D";

class ConfigInputTest : public ::testing::TestWithParam<std::vector<std::string>> {
 protected:
  std::vector<std::string> Args() {
    std::vector<std::string> args = {NIMBCTL_PATH, "--config", temp_.Path("nimbconfig")};
    args.insert(args.end(), GetParam().begin(), GetParam().end());
    return args;
  }
  testing::TempDir temp_{"nimbctl-config-input"};
};

TEST_P(ConfigInputTest, InterruptEndsTheReadOnATerminal) {
  for (const char* interrupt : {"typed", "signalled"}) {
    SCOPED_TRACE(interrupt);
    TerminalProcess nimbctl(Args());
    ASSERT_TRUE(nimbctl.WaitForOutput(kNotice)) << nimbctl.output();
    nimbctl.Type("machine:\n");
    if (interrupt == std::string("typed")) {
      nimbctl.Type("\x03");
    } else {
      nimbctl.Signal(SIGINT);
    }
    ASSERT_TRUE(nimbctl.WaitForOutput("context canceled")) << nimbctl.output();
    EXPECT_EQ(nimbctl.Wait(), 1);
    EXPECT_EQ(nimbctl.output().find(kNotice), nimbctl.output().rfind(kNotice)) << "said once";
  }
}

TEST_P(ConfigInputTest, EndOfInputStillEndsTheDocument) {
  TerminalProcess nimbctl(Args());
  ASSERT_TRUE(nimbctl.WaitForOutput(kNotice)) << nimbctl.output();
  nimbctl.Type("\x04");
  ASSERT_TRUE(nimbctl.WaitForOutput("machine configuration is invalid")) << nimbctl.output();
  EXPECT_EQ(nimbctl.Wait(), 2);
}

TEST_P(ConfigInputTest, PipeGetsNoNotice) {
  std::vector<std::string> args = GetParam();
  args.insert(args.begin(), {"--config", temp_.Path("nimbconfig")});
  testing::SubprocessResult r = testing::RunNimbctl(args);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(absl::StrContains(r.err, kNotice)) << r.err;
  EXPECT_TRUE(absl::StartsWith(r.err, "machine configuration is invalid")) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Commands, ConfigInputTest,
                         ::testing::Values(std::vector<std::string>{"apply-config"},
                                           std::vector<std::string>{"validate", "config"},
                                           std::vector<std::string>{"diff-config"}));

}  // namespace
}  // namespace nimb::cli
