// nimbctl: manage nimb machines from the command line.
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/base/context.h"
#include "src/base/signals.h"
#include "src/buildinfo/info.h"
#include "src/cli/hints.h"
#include "src/cli/root.h"
#include "src/process/exit_status.h"
#include "src/process/process_setup.h"

int main(int argc, char** argv) {
  // Without a higher limit of open files only fan-outs over very large
  // fleets run short of descriptors, and those report it as the failure of
  // their targets.
  (void)nimb::process::SetUpProcess();
  // A write cut short by a file-size limit must fail and be cleaned up, not
  // kill the process halfway through a secret file.
  std::signal(SIGXFSZ, SIG_IGN);
  // One malloc arena: a fan-out's channels are built on its workers and torn
  // down on gRPC's threads, and with an arena per thread the freed memory
  // stays scattered over all of them, so the peak grew with the fleet.
  mallopt(M_ARENA_MAX, 1);
  std::ios::sync_with_stdio(false);

  auto [ctx, cancel] = nimb::Context::WithCancel(nimb::Context::Background());
  auto watcher = std::make_unique<nimb::SignalWatcher>(cancel);

  auto build = nimb::buildinfo::Injected();
  if (!build) {
    std::cerr << build.error().message() << "\n";
    return 1;
  }

  nimb::cli::RootCommand root = nimb::cli::NewRootCommandWithBuildInfo(*build);
  root.command->SetContext(ctx);
  const bool err_is_terminal = isatty(STDERR_FILENO) == 1;
  root.command->SetErrIsTerminal(err_is_terminal);
  root.command->SetOutIsTerminal(isatty(STDOUT_FILENO) == 1);
  // A person at a terminal is told before a client certificate ends;
  // scripts are not, and NIMB_NO_EXPIRY_WARNING silences it for people too.
  const char* no_expiry_warning = std::getenv("NIMB_NO_EXPIRY_WARNING");
  if (err_is_terminal && (no_expiry_warning == nullptr || *no_expiry_warning == '\0')) {
    root.options->expiry_warnings = &std::cerr;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  nimb::Error err = nimb::cli::Execute(root, args, std::cin, std::cout, std::cerr);
  if (err) {
    std::cout.flush();
    std::cerr << err.message() << "\n";
    // Only a person reads a terminal; scripts see the error alone.
    if (std::optional<std::string> hint = nimb::cli::Hint(err); hint && err_is_terminal) {
      std::cerr << *hint << "\n";
    }
    std::cerr.flush();
    // Exit at once: gRPC's threads may still be winding down.
    std::_Exit(nimb::process::ExitStatus(err));
  }
  // The watcher is left running: stopping it would wake its thread only to
  // end it, which on a busy machine costs more than the command itself.
  std::cout.flush();
  std::_Exit(0);
}
