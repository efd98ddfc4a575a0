// The settings of one nimbd-sim run, the parsers of their command-line
// forms (listen addresses "host:port" or "unix:///path", injected failures
// "METHOD=CODE"), and nimbd-sim's command, from which its --help and its man
// page come.
//
// Thread-safety: plain values and pure functions; a command is built and
// run on one thread.
#ifndef NIMB_NIMBDSIM_OPTIONS_H_
#define NIMB_NIMBDSIM_OPTIONS_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "src/base/error.h"
#include "src/commandtree/command.h"

namespace nimb::nimbdsim {

inline constexpr std::string_view kDefaultListenAddress = "127.0.0.1:50000";

struct ListenAddress {
  std::string grpc_address;  // as given to the gRPC server: "host:port" or "unix:///path"
  std::string host;          // without brackets; empty for a Unix socket
  bool unix_socket = false;
};

// "host:port" with a numeric port (0 picks a free one), "[v6]:port", or
// "unix://" followed by an absolute path.
Expected<ListenAddress> ParseListenAddress(std::string_view text);

// A gRPC status code (1 to 16) by its number, its canonical name
// (UNAVAILABLE, DEADLINE_EXCEEDED) or its display name (Unavailable,
// DeadlineExceeded).
Expected<int> ParseStatusCode(std::string_view text);

// "METHOD=CODE" where METHOD is an operation name of the three services
// (GetStatus, Logs, ...); returns the name and the code.
Expected<std::pair<std::string, int>> ParseFailRule(std::string_view text);

struct Options {
  std::string config_path;
  std::vector<ListenAddress> listen;
  bool maintenance = false;
  std::string state_dir;  // empty: a fresh private directory
  absl::Duration latency = absl::ZeroDuration();
  // How long a reboot (or shutdown) shows its stage; whether new calls are
  // answered Unavailable meanwhile (only when the time was given); whether
  // the machine comes back from a reboot not ready.
  absl::Duration reboot_time = absl::Seconds(3);
  bool down_while_rebooting = false;
  bool fail_after_reboot = false;
  // Whether an applied configuration that requires a reboot starts one.
  bool reboot_after_apply = false;
  std::map<std::string, int> failures;  // operation name -> status code
  // Each listen address a machine of its own rather than one machine on
  // all of them.
  bool fleet = false;
  // Not a flag: with --fleet, each machine's "-N", which its node name keeps
  // through every configuration it takes into use.
  std::string node_suffix;
  int log_rate = 0;  // simulated nimbd entries per second
  // Simulated lines each log holds from the start; with any, dmesg serves
  // its own simulated lines rather than the kernel's.
  int preload_log_lines = 0;
};

// "N/s": a number of log entries per second, 0 to 100000.
Expected<int> ParseLogRate(std::string_view text);

// nimbd-sim's command: its flags, checked into Options, which it hands to
// `run` (a command without a run, as the man page is rendered from, does
// nothing). A flag that does not parse or check is the Error of Execute.
std::unique_ptr<commandtree::Command> NewCommand(std::function<Error(const Options&)> run);

}  // namespace nimb::nimbdsim

#endif  // NIMB_NIMBDSIM_OPTIONS_H_
