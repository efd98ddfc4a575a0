// The root of nimbctl: the command tree with every command family and the
// global options its flags are bound to. A command's error becomes the
// process's exit status through process::ExitStatus, which nimbd-sim
// shares.
//
// Thread-safety: the options are written by the parser before any action
// runs and only read afterwards.
#ifndef NIMB_CLI_ROOT_H_
#define NIMB_CLI_ROOT_H_

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "common/v1alpha1/common.pb.h"
#include "src/base/error.h"
#include "src/commandtree/command.h"
#include "src/runner/fleet_provider.h"

namespace nimb::cli {

// The root command owns the options its flags are bound to.
struct RootCommand {
  std::unique_ptr<runner::ConnectionOptions> options;
  std::unique_ptr<commandtree::Command> command;
};

RootCommand NewRootCommandWithBuildInfo(const common::v1alpha1::VersionInfo& build);

Error Execute(RootCommand& root, const std::vector<std::string>& args, std::istream& in,
              std::ostream& out, std::ostream& err);

}  // namespace nimb::cli

#endif  // NIMB_CLI_ROOT_H_
