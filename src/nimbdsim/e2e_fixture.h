// The fixture of the end-to-end tests: one generated cluster configuration
// for the suite, nimbd-sim started as a program on free ports with its own
// state directory, and nimbctl run against the addresses it announces.
//
// Thread-safety: used from the test's thread only.
#ifndef NIMB_NIMBDSIM_E2E_FIXTURE_H_
#define NIMB_NIMBDSIM_E2E_FIXTURE_H_

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "src/testing/files.h"
#include "src/testing/nimbctl.h"
#include "src/testing/subprocess.h"

namespace nimb::nimbdsim::e2e {

using testing::Subprocess;
using testing::SubprocessOptions;
using testing::SubprocessResult;

inline constexpr char kNimbctl[] = NIMBCTL_PATH;
inline constexpr char kNimbdSim[] = NIMBD_SIM_PATH;
inline constexpr absl::Duration kStartTimeout = absl::Seconds(20);

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines = absl::StrSplit(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

inline std::vector<std::string> Sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return items;
}

inline int Port(const std::string& address) {
  int port = 0;
  EXPECT_TRUE(absl::SimpleAtoi(address.substr(address.rfind(':') + 1), &port)) << address;
  return port;
}

struct Daemon {
  std::unique_ptr<Subprocess> process;
  std::vector<std::string> addresses;  // as announced
  std::string fingerprint;             // in maintenance mode
  std::string log_path;
  std::string state_dir;
};

class EndToEndTest : public ::testing::Test {
 protected:
  // One generated cluster configuration for all tests, as a user makes it.
  static void SetUpTestSuite() {
    config_dir_ = new testing::TempDir("nimbd-sim-e2e");
    SubprocessResult generated =
        testing::RunNimbctl({"gen", "config", "--cluster", "alpha", "--name", "node-a",
                             "--hostname", "node-a", "-o", config_dir_->Path("cluster")});
    ASSERT_EQ(generated.exit_code, 0) << generated.err;
  }
  static void TearDownTestSuite() { delete config_dir_; }

  void TearDown() override {
    for (Daemon& daemon : daemons_) {
      daemon.process->Signal(SIGTERM);
      daemon.process->Wait();
    }
  }

  static std::string MachineConfigPath() { return config_dir_->Path("cluster/machine.yaml"); }
  static std::string ClientConfigPath() { return config_dir_->Path("cluster/nimbconfig"); }

  // Starts nimbd-sim with the generated configuration, its own state
  // directory and standard error in a file, and waits until it serves.
  Daemon& StartDaemon(std::vector<std::string> args = {}) {
    const size_t index = daemons_.size();
    Daemon daemon;
    daemon.log_path = absl::StrCat(dir_, "/daemon-", index, ".log");
    daemon.state_dir = absl::StrCat(dir_, "/state-", index);
    std::vector<std::string> argv = {"/bin/sh",
                                     "-c",
                                     "exec \"$0\" \"$@\" 2>\"$DAEMON_LOG\"",
                                     kNimbdSim,
                                     "--config",
                                     MachineConfigPath(),
                                     "--state-dir",
                                     daemon.state_dir};
    if (std::find(args.begin(), args.end(), "--listen") == args.end()) {
      args.insert(args.end(), {"--listen", "127.0.0.1:0"});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    SubprocessOptions options;
    options.env["DAEMON_LOG"] = daemon.log_path;
    daemon.process = std::make_unique<Subprocess>(argv, options);
    const bool ready = daemon.process->WaitForOutput("ready\n", kStartTimeout);
    EXPECT_TRUE(ready) << daemon.process->output() << testing::ReadFileText(daemon.log_path);
    for (const std::string& line : Lines(daemon.process->output())) {
      if (line.starts_with("listening on ")) daemon.addresses.push_back(line.substr(13));
      if (line.starts_with("maintenance fingerprint: ")) daemon.fingerprint = line.substr(25);
    }
    daemons_.push_back(std::move(daemon));
    return daemons_.back();
  }

  // Runs nimbctl with the generated client configuration against the
  // given endpoints.
  static SubprocessResult Nimbctl(const std::vector<std::string>& endpoints,
                                  std::vector<std::string> args) {
    std::vector<std::string> argv = {
        "--config", ClientConfigPath(), "-e", absl::StrJoin(endpoints, ","), "--timeout", "10s"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunNimbctl(argv);
  }

  inline static testing::TempDir* config_dir_ = nullptr;
  testing::TempDir temp_{"nimbd-sim-e2e"};
  const std::string dir_ = temp_.path();
  std::deque<Daemon> daemons_;  // references stay valid as daemons are added
};

}  // namespace nimb::nimbdsim::e2e

#endif  // NIMB_NIMBDSIM_E2E_FIXTURE_H_
