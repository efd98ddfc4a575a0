// NimbdSim runs the built nimbd-sim for a test as a user starts it, and
// stops it with SIGTERM when it goes: the constructor waits until the
// daemon says "ready" and reads what it announced before, the addresses it
// listens on ("listening on ADDRESS") and in maintenance mode its
// certificate's fingerprint. Each test that uses it defines NIMBD_SIM_PATH
// (DEFINES in CMake).
//
// Thread-safety: one NimbdSim per thread; distinct ones are independent.
#ifndef NIMB_TESTING_NIMBD_SIM_H_
#define NIMB_TESTING_NIMBD_SIM_H_

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "src/testing/subprocess.h"
#include "src/testing/temp_dir.h"

namespace nimb::testing {

// Where the daemon's log (its standard error) goes.
enum class NimbdSimLog {
  kApart,       // collected on its own: Stop() returns it as `err`
  kWithOutput,  // into standard output, where process().WaitForOutput sees it
  kToFile,      // into NimbdSimOptions::log_file, which Log() reads
};

struct NimbdSimOptions {
  std::string machine_config = {};  // --config
  std::string state_dir = {};       // --state-dir; none when empty
  // Further options; without a --listen among them the daemon listens on
  // 127.0.0.1:0, a free port.
  std::vector<std::string> args = {};
  NimbdSimLog log = NimbdSimLog::kApart;
  std::string log_file = {};
  SubprocessOptions process = {};  // the environment and the like
};

class NimbdSim {
 public:
  // How long a daemon may take to be ready, generous for a loaded machine.
  static constexpr absl::Duration kStartTimeout = absl::Seconds(20);

  // Starts the daemon and waits until it is ready; fails the running test
  // (without ending it) when it is not: see ready().
  explicit NimbdSim(NimbdSimOptions options) : options_(std::move(options)) {
    std::vector<std::string> argv = {NIMBD_SIM_PATH, "--config", options_.machine_config};
    if (!options_.state_dir.empty()) argv.insert(argv.end(), {"--state-dir", options_.state_dir});
    argv.insert(argv.end(), options_.args.begin(), options_.args.end());
    if (std::find(argv.begin(), argv.end(), "--listen") == argv.end()) {
      argv.insert(argv.end(), {"--listen", "127.0.0.1:0"});
    }
    SubprocessOptions process = options_.process;
    // The shell only redirects standard error and then becomes the daemon.
    if (options_.log == NimbdSimLog::kWithOutput) {
      argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
    } else if (options_.log == NimbdSimLog::kToFile) {
      argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$NIMBD_SIM_LOG\""});
      process.env["NIMBD_SIM_LOG"] = options_.log_file;
    }
    process_ = std::make_unique<Subprocess>(std::move(argv), std::move(process));
    ready_ = process_->WaitForOutput("ready\n", kStartTimeout);
    EXPECT_TRUE(ready_) << "nimbd-sim is not ready:\n"
                        << process_->output() << process_->error_output() << Log();
    for (absl::string_view line : absl::StrSplit(process_->output(), '\n')) {
      if (absl::ConsumePrefix(&line, "listening on ")) addresses_.emplace_back(line);
      if (absl::ConsumePrefix(&line, "maintenance fingerprint: ")) fingerprint_ = std::string(line);
    }
  }
  ~NimbdSim() { Stop(); }
  NimbdSim(const NimbdSim&) = delete;
  NimbdSim& operator=(const NimbdSim&) = delete;

  bool ready() const { return ready_; }
  // As announced, in the order of the --listen options.
  const std::vector<std::string>& addresses() const { return addresses_; }
  // The first address, or an empty one when it announced none.
  std::string address() const { return addresses_.empty() ? std::string() : addresses_[0]; }
  // The port of the first address; 0 for a Unix socket or none.
  int port() const {
    const std::string first = address();
    int port = 0;
    if (!absl::SimpleAtoi(first.substr(first.rfind(':') + 1), &port)) return 0;
    return port;
  }
  // In maintenance mode, the SPKI fingerprint it announced; else empty.
  const std::string& fingerprint() const { return fingerprint_; }
  const std::string& machine_config() const { return options_.machine_config; }
  const std::string& state_dir() const { return options_.state_dir; }
  const std::string& log_file() const { return options_.log_file; }
  // The log written to log_file so far (empty for the other kinds of log).
  std::string Log() const {
    return options_.log == NimbdSimLog::kToFile ? ReadFileText(options_.log_file) : std::string();
  }
  Subprocess& process() { return *process_; }

  // Stops the daemon with SIGTERM and returns what it left; a second call
  // returns the same.
  SubprocessResult Stop() {
    process_->Signal(SIGTERM);
    return process_->Wait();
  }

 private:
  NimbdSimOptions options_;
  std::unique_ptr<Subprocess> process_;
  bool ready_ = false;
  std::vector<std::string> addresses_;
  std::string fingerprint_;
};

}  // namespace nimb::testing

#endif  // NIMB_TESTING_NIMBD_SIM_H_
