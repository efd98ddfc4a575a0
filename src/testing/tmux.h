// Tmux drives a real terminal for tests of full-screen programs: a tmux
// server of the test's own (its socket in the test's directory) with one
// pane of a fixed size running a plain shell, into which the test types
// lines and keys and whose screen it reads back as the user would see it.
//
// Thread-safety: one Tmux per test; each call runs the tmux client to its
// end.
#ifndef NIMB_TESTING_TMUX_H_
#define NIMB_TESTING_TMUX_H_

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "src/testing/subprocess.h"

namespace nimb::testing {

class Tmux {
 public:
  // How long WaitFor waits for the screen, generous for a loaded machine.
  static constexpr absl::Duration kScreenTimeout = absl::Seconds(20);

  // Starts the server with a `width` x `height` pane in UTF-8, without
  // NO_COLOR; fails the running test (without ending it) when tmux does not
  // start: see started().
  Tmux(const std::string& dir, int width, int height) : socket_(dir + "/tmux.sock") {
    SubprocessOptions options;
    options.env["LANG"] = "C.UTF-8";
    options.env["LC_ALL"] = std::nullopt;
    options.env["NO_COLOR"] = std::nullopt;
    options.env["PS1"] = "$ ";
    options.env["ENV"] = std::nullopt;
    SubprocessResult started =
        RunSubprocess({"/usr/bin/env", "tmux", "-S", socket_, "-f", "/dev/null", "new-session",
                       "-d", "-x", std::to_string(width), "-y", std::to_string(height), "sh"},
                      options);
    started_ = started.exit_code == 0;
    EXPECT_TRUE(started_) << started.exit_code << " " << started.err;
  }
  ~Tmux() { Run({"kill-server"}); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  bool started() const { return started_; }

  // Runs the tmux command `args` on this server.
  SubprocessResult Run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"/usr/bin/env", "tmux", "-S", socket_});
    return RunSubprocess(std::move(args));
  }

  // Types `line` into the pane and presses Enter.
  void Type(const std::string& line) const {
    Run({"send-keys", "-l", line});
    Run({"send-keys", "Enter"});
  }
  // Presses `keys` as tmux names them ("q", "C-c", "Escape").
  void Keys(const std::string& keys) const { Run({"send-keys", keys}); }

  std::string Screen() const { return Run({"capture-pane", "-p"}).out; }

  // Waits until the screen contains `text` (or, with `present` false, no
  // longer does); returns the last screen seen, and fails the running test
  // when the wait timed out.
  std::string WaitFor(const std::string& text, bool present = true) const {
    const absl::Time deadline = absl::Now() + kScreenTimeout;
    std::string screen;
    do {
      screen = Screen();
      if (absl::StrContains(screen, text) == present) return screen;
      absl::SleepFor(absl::Milliseconds(100));
    } while (absl::Now() < deadline);
    ADD_FAILURE() << "waited for " << (present ? "" : "the end of ") << text << " on:\n" << screen;
    return screen;
  }

 private:
  std::string socket_;
  bool started_ = false;
};

}  // namespace nimb::testing

#endif  // NIMB_TESTING_TMUX_H_
