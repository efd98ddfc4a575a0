// nimbd-sim: a small machine daemon on this host, serving the machine API
// from a machine configuration, so that nimbctl can be tried and tested
// without a fleet.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "src/base/context.h"
#include "src/base/signals.h"
#include "src/base/system_error.h"
#include "src/machineconfig/config.h"
#include "src/machineconfig/input.h"
#include "src/nimbdsim/daemon.h"
#include "src/nimbdsim/logger.h"
#include "src/nimbdsim/options.h"
#include "src/process/exit_status.h"
#include "src/process/process_setup.h"

namespace nimb::nimbdsim {
namespace {

// Messages before the daemon's logger exists use its line format.
[[noreturn]] void Fail(const std::string& message, int status) {
  std::cerr << Logger::FormatLine(absl::Now(), "ERROR", message) << "\n";
  std::cerr.flush();
  std::_Exit(status);
}

// One machine on every listen address, or with --fleet a machine of its own
// on each: named after the configuration's node with its position, its
// state in a directory of that name under --state-dir.
Expected<std::vector<std::unique_ptr<Daemon>>> StartMachines(
    const Options& options, const machineconfig::MachineConfig& config) {
  std::vector<std::unique_ptr<Daemon>> machines;
  if (!options.fleet) {
    Expected<std::unique_ptr<Daemon>> daemon = Daemon::Start(options, config, STDERR_FILENO);
    if (!daemon) return Unexpected(daemon.error());
    machines.push_back(*std::move(daemon));
    return machines;
  }
  for (size_t i = 0; i < options.listen.size(); ++i) {
    Options machine_options = options;
    machine_options.listen = {options.listen[i]};
    machine_options.node_suffix = absl::StrCat("-", i + 1);
    machineconfig::MachineConfig machine_config = config;
    machine_config.metadata.name += machine_options.node_suffix;
    if (!options.state_dir.empty()) {
      machine_options.state_dir = JoinPath(options.state_dir, machine_config.metadata.name);
    }
    Expected<std::unique_ptr<Daemon>> daemon =
        Daemon::Start(machine_options, std::move(machine_config), STDERR_FILENO);
    if (!daemon) return Unexpected(daemon.error());
    machines.push_back(*std::move(daemon));
  }
  return machines;
}

// Runs the daemon until SIGINT or SIGTERM; a failure to start ends the
// process with its status.
Error RunDaemon(const Options& options) {
  // The same checks and violation lines as nimbctl's validate config.
  Expected<machineconfig::LoadedMachineConfig> document = machineconfig::ReadValidMachineConfig(
      Context::Background(), std::cin, std::cerr, options.config_path);
  if (!document) Fail(document.error().message(), process::ExitStatus(document.error()));

  Expected<std::vector<std::unique_ptr<Daemon>>> machines =
      StartMachines(options, document->config);
  if (!machines) Fail(machines.error().message(), 1);

  for (const std::unique_ptr<Daemon>& machine : *machines) {
    if (!machine->maintenance_fingerprint().empty()) {
      std::cout << "maintenance fingerprint: " << machine->maintenance_fingerprint() << "\n";
    }
    for (const std::string& address : machine->bound_addresses()) {
      std::cout << "listening on " << address << "\n";
    }
  }
  // Scripts and tests wait for this line before they connect.
  std::cout << "ready\n";
  std::cout.flush();

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  SignalWatcher watcher(cancel);
  while (!ctx.Done()) (void)ctx.WaitFor(absl::Hours(24));  // until SIGINT or SIGTERM
  machines->clear();
  return Error();
}

int Run(int argc, char** argv) {
  std::unique_ptr<commandtree::Command> command = NewCommand(RunDaemon);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (Error err = command->Execute(args, std::cin, std::cout, std::cerr)) Fail(err.message(), 1);
  return 0;
}

}  // namespace
}  // namespace nimb::nimbdsim

int main(int argc, char** argv) {
  if (nimb::Error err = nimb::process::SetUpProcess()) {
    std::cerr << nimb::nimbdsim::Logger::FormatLine(absl::Now(), "WARN", err.message()) << "\n";
  }
  // A reader of standard output or error that goes away must not kill the
  // daemon.
  std::signal(SIGPIPE, SIG_IGN);
  int status = nimb::nimbdsim::Run(argc, argv);
  std::cout.flush();
  std::cerr.flush();
  // gRPC's own threads may still be winding down; nothing is left to tear
  // down once the daemon has stopped.
  std::_Exit(status);
}
