// The constructors of nimbctl's commands, one family per source file, and
// the connection-factory provider that the root hands to every command that
// talks to machines.
//
// Thread-safety: commands are built and run on one thread.
#ifndef NIMB_CLI_COMMANDS_H_
#define NIMB_CLI_COMMANDS_H_

#include <functional>
#include <memory>
#include <string>

#include "common/v1alpha1/common.pb.h"
#include "src/base/error.h"
#include "src/commandtree/command.h"
#include "src/machineconfig/input.h"

namespace nimb::client {
class Factory;
}

namespace nimb::cli {

// The commands that read a machine configuration (validate config,
// apply-config) share its reader and violation lines with nimbd-sim.
using machineconfig::CheckedMachineConfig;
using machineconfig::ReadCheckedMachineConfig;
using machineconfig::ReadOfflineConfig;
using machineconfig::ReadValidMachineConfig;
using machineconfig::WriteViolations;

struct RootOptions;

// Creates a new connection factory from the global options, or fails. The
// caller owns and closes the factory.
using ClientFactoryProvider = std::function<Expected<std::unique_ptr<client::Factory>>()>;

ClientFactoryProvider NewClientFactoryProvider(const RootOptions& options);

// Where the client configuration is: --config, else NIMBCONFIG, else
// .nimb/config in the home directory; the first two are explicit.
struct ClientConfigPath {
  std::string path;
  bool explicit_path = false;
};
Expected<ClientConfigPath> FindClientConfig(const std::string& config_flag);

// Shell completion of the global flags that read the client configuration:
// --config completes file names; --context the context names, and
// --endpoints and --nodes the addresses of the context, of the file the
// line selects. Completing reads that file quietly and never connects.
void AddClientConfigCompletion(commandtree::Command& root, const RootOptions& options);

// The context names of the client configuration the line selects, for any
// flag or argument that names a context.
commandtree::Completion ContextNameCompletion(const RootOptions& options);

void AddVersionCommand(commandtree::Command& root, const common::v1alpha1::VersionInfo& build,
                       ClientFactoryProvider provider);
void AddGenCommand(commandtree::Command& root);
void AddValidateCommand(commandtree::Command& root);
void AddStatusCommand(commandtree::Command& root, ClientFactoryProvider provider);
void AddMetricsCommand(commandtree::Command& root, ClientFactoryProvider provider);
void AddNetworkCommand(commandtree::Command& root, ClientFactoryProvider provider);
void AddApplyConfigCommand(commandtree::Command& root, ClientFactoryProvider provider,
                           std::function<bool()> maintenance);
void AddGetConfigCommand(commandtree::Command& root, ClientFactoryProvider provider);
void AddDiffConfigCommand(commandtree::Command& root, ClientFactoryProvider provider);
void AddRebootCommand(commandtree::Command& root, ClientFactoryProvider provider);
void AddShutdownCommand(commandtree::Command& root, ClientFactoryProvider provider);
void AddK3sCommand(commandtree::Command& root, ClientFactoryProvider provider);
void AddKubeconfigCommand(commandtree::Command& root, ClientFactoryProvider provider);
void AddLogsCommand(commandtree::Command& root, ClientFactoryProvider provider);
void AddConfigCommand(commandtree::Command& root, const RootOptions& options);

}  // namespace nimb::cli

#endif  // NIMB_CLI_COMMANDS_H_
