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
#include "src/cli/command.h"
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

void AddVersionCommand(Command& root, const common::v1alpha1::VersionInfo& build,
                       ClientFactoryProvider provider);
void AddGenCommand(Command& root);
void AddValidateCommand(Command& root);
void AddStatusCommand(Command& root, ClientFactoryProvider provider);
void AddMetricsCommand(Command& root, ClientFactoryProvider provider);
void AddNetworkCommand(Command& root, ClientFactoryProvider provider);
void AddApplyConfigCommand(Command& root, ClientFactoryProvider provider,
                           std::function<bool()> maintenance);
void AddGetConfigCommand(Command& root, ClientFactoryProvider provider);
void AddDiffConfigCommand(Command& root, ClientFactoryProvider provider);
void AddRebootCommand(Command& root, ClientFactoryProvider provider);
void AddShutdownCommand(Command& root, ClientFactoryProvider provider);
void AddK3sCommand(Command& root, ClientFactoryProvider provider);
void AddKubeconfigCommand(Command& root, ClientFactoryProvider provider);
void AddLogsCommand(Command& root, ClientFactoryProvider provider);
void AddConfigCommand(Command& root, const RootOptions& options);

}  // namespace nimb::cli

#endif  // NIMB_CLI_COMMANDS_H_
