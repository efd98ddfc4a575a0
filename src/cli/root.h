// The root of nimbctl: the global options, the command tree, the error
// value that marks an invalid machine configuration, and the mapping of a
// command's error to the process's exit status.
//
// Thread-safety: RootOptions is written by the parser before any action
// runs and only read afterwards.
#ifndef NIMB_CLI_ROOT_H_
#define NIMB_CLI_ROOT_H_

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "common/v1alpha1/common.pb.h"
#include "src/base/error.h"
#include "src/commandtree/command.h"
#include "src/machineconfig/input.h"

namespace nimb::cli {

struct RootOptions {
  std::string config_path;
  std::string context_name;
  std::vector<std::string> endpoints;
  std::vector<std::string> nodes;
  absl::Duration timeout = absl::Seconds(30);
  bool maintenance = false;
  std::string fingerprint;
};

// The error value of an invalid machine configuration and its exit status
// are shared with nimbd-sim and live with the reader of the configuration.
using machineconfig::ErrInvalidMachineConfig;
using machineconfig::ExitCode;

// The root command owns the options its flags are bound to.
struct RootCommand {
  std::unique_ptr<RootOptions> options;
  std::unique_ptr<commandtree::Command> command;
};

RootCommand NewRootCommandWithBuildInfo(const common::v1alpha1::VersionInfo& build);

Error Execute(RootCommand& root, const std::vector<std::string>& args, std::istream& in,
              std::ostream& out, std::ostream& err);

}  // namespace nimb::cli

#endif  // NIMB_CLI_ROOT_H_
