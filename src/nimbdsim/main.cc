// nimbd-sim: a small machine daemon on this host, serving the machine API
// from a machine configuration, so that nimbctl can be tried and tested
// without a fleet.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "src/base/context.h"
#include "src/base/signals.h"
#include "src/machineconfig/config.h"
#include "src/machineconfig/input.h"
#include "src/nimbdsim/daemon.h"
#include "src/nimbdsim/logger.h"
#include "src/nimbdsim/options.h"
#include "src/process/process_setup.h"

namespace nimb::nimbdsim {
namespace {

struct CommandLine {
  std::string config_path;
  std::vector<std::string> listen;
  bool maintenance = false;
  std::string state_dir;
  std::string latency = "0s";
  std::vector<std::string> failures;
};

// Messages before the daemon's logger exists use its line format.
[[noreturn]] void Fail(const std::string& message, int status) {
  std::cerr << Logger::FormatLine(absl::Now(), "ERROR", message) << "\n";
  std::cerr.flush();
  std::_Exit(status);
}

Expected<Options> ToOptions(const CommandLine& line) {
  Options options;
  options.config_path = line.config_path;
  options.maintenance = line.maintenance;
  options.state_dir = line.state_dir;
  const std::vector<std::string> listen =
      line.listen.empty() ? std::vector<std::string>{std::string(kDefaultListenAddress)}
                          : line.listen;
  for (const std::string& text : listen) {
    Expected<ListenAddress> address = ParseListenAddress(text);
    if (!address) return Unexpected(address.error());
    options.listen.push_back(std::move(*address));
  }
  if (!absl::ParseDuration(line.latency, &options.latency) ||
      options.latency < absl::ZeroDuration()) {
    return Unexpected(
        Error::New("invalid latency \"" + line.latency + "\": want a duration such as 20ms or 1s"));
  }
  for (const std::string& text : line.failures) {
    Expected<std::pair<std::string, int>> rule = ParseFailRule(text);
    if (!rule) return Unexpected(rule.error());
    options.failures[rule->first] = rule->second;
  }
  return options;
}

int Run(int argc, char** argv) {
  CLI::App app("nimbd-sim: serves the machine API on this host from a machine configuration",
               "nimbd-sim");
  CommandLine line;
  app.add_option("--config", line.config_path, "machine configuration path or - for stdin")
      ->required();
  app.add_option("--listen", line.listen,
                 "listen address host:port or unix:///path, repeatable (default 127.0.0.1:50000)");
  app.add_flag("--maintenance", line.maintenance,
               "serve a self-signed certificate without client authentication");
  app.add_option("--state-dir", line.state_dir,
                 "directory for applied configurations (default: a temporary one)");
  app.add_option("--latency", line.latency, "delay before every answer, such as 20ms");
  app.add_option("--fail", line.failures,
                 "make METHOD answer with status CODE (METHOD=CODE, repeatable)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 1;
  }

  Expected<Options> options = ToOptions(line);
  if (!options) Fail(options.error().message(), 1);

  // The same checks and violation lines as nimbctl's validate config.
  Expected<std::string> document =
      machineconfig::ReadValidMachineConfig(std::cin, std::cerr, options->config_path);
  if (!document) Fail(document.error().message(), machineconfig::ExitCode(document.error()));
  Expected<machineconfig::MachineConfig> config = machineconfig::Load(*document);
  if (!config) Fail(config.error().message(), 2);

  Expected<std::unique_ptr<Daemon>> daemon =
      Daemon::Start(*options, std::move(*config), STDERR_FILENO);
  if (!daemon) Fail(daemon.error().message(), 1);

  if (!(*daemon)->maintenance_fingerprint().empty()) {
    std::cout << "maintenance fingerprint: " << (*daemon)->maintenance_fingerprint() << "\n";
  }
  for (const std::string& address : (*daemon)->bound_addresses()) {
    std::cout << "listening on " << address << "\n";
  }
  // Scripts and tests wait for this line before they connect.
  std::cout << "ready\n";
  std::cout.flush();

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  SignalWatcher watcher(cancel);
  while (!ctx.Done()) ctx.WaitFor(absl::Hours(24));
  daemon->reset();
  return 0;
}

}  // namespace
}  // namespace nimb::nimbdsim

int main(int argc, char** argv) {
  // Before any other thread exists, so that only the watcher sees them.
  nimb::BlockTerminationSignals();
  // A reader of standard output or error that goes away must not kill the
  // daemon.
  std::signal(SIGPIPE, SIG_IGN);
  nimb::process::SilenceGrpcLogging();
  if (nimb::Error err = nimb::process::RaiseOpenFileLimit()) {
    std::cerr << nimb::nimbdsim::Logger::FormatLine(absl::Now(), "WARN", err.message()) << "\n";
  }
  int status = nimb::nimbdsim::Run(argc, argv);
  std::cout.flush();
  std::cerr.flush();
  // gRPC's own threads may still be winding down; nothing is left to tear
  // down once the daemon has stopped.
  std::_Exit(status);
}
