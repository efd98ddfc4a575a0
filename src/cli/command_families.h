// The constructors of nimbctl's command families, one family per source
// file, with which the root builds its tree; the commands that talk to
// machines get the root's fleet provider.
//
// Thread-safety: commands are built and run on one thread.
#ifndef NIMB_CLI_COMMAND_FAMILIES_H_
#define NIMB_CLI_COMMAND_FAMILIES_H_

#include <functional>

#include "common/v1alpha1/common.pb.h"
#include "src/commandtree/command.h"
#include "src/runner/fleet_provider.h"

namespace nimb::cli {

// `connection` is the root's, for the expiry warning that has to come
// before the client line.
void AddVersionCommand(commandtree::Command& root, const common::v1alpha1::VersionInfo& build,
                       runner::FleetProvider provider, runner::ConnectionOptions& connection);
void AddGenCommand(commandtree::Command& root, const runner::ConnectionOptions& options);
void AddValidateCommand(commandtree::Command& root);
void AddStatusCommand(commandtree::Command& root, runner::FleetProvider provider);
void AddMetricsCommand(commandtree::Command& root, runner::FleetProvider provider);
void AddDashboardCommand(commandtree::Command& root, runner::FleetProvider provider);
// exporter reads the global options itself: it re-reads the client
// configuration whenever the file changes.
void AddExporterCommand(commandtree::Command& root, const common::v1alpha1::VersionInfo& build,
                        const runner::ConnectionOptions& connection);
void AddNetworkCommand(commandtree::Command& root, runner::FleetProvider provider);
// `connection` is the root's: maintenance mode, and the contexts whose CA
// the configuration is compared with.
void AddApplyConfigCommand(commandtree::Command& root, runner::FleetProvider provider,
                           const runner::ConnectionOptions& connection);
void AddGetConfigCommand(commandtree::Command& root, runner::FleetProvider provider);
void AddDiffConfigCommand(commandtree::Command& root, runner::FleetProvider provider);
void AddRebootCommand(commandtree::Command& root, runner::FleetProvider provider);
void AddShutdownCommand(commandtree::Command& root, runner::FleetProvider provider);
void AddK3sCommand(commandtree::Command& root, runner::FleetProvider provider);
void AddKubeconfigCommand(commandtree::Command& root, runner::FleetProvider provider);
void AddLogsCommand(commandtree::Command& root, runner::FleetProvider provider);
// support reads the global options to record the selection in its archive.
void AddSupportCommand(commandtree::Command& root, const common::v1alpha1::VersionInfo& build,
                       runner::FleetProvider provider, const runner::ConnectionOptions& connection);
void AddClientConfigCommand(commandtree::Command& root, const runner::ConnectionOptions& options);

// The client certificate commands (credentials.cc): `config certs` and
// `config renew` on the config group, `gen client` on the gen group.
void AddClientCertificateCommands(commandtree::Command& config_group,
                                  const runner::ConnectionOptions& options);
void AddGenClientCommand(commandtree::Command& gen_group, const runner::ConnectionOptions& options);

// Shell completion of the global flags that read the client configuration:
// --config completes file names; --context the context names, and
// --endpoints and --nodes the addresses of the context, of the file the
// line selects. Completing reads that file quietly and never connects.
void AddClientConfigCompletion(commandtree::Command& root,
                               const runner::ConnectionOptions& options);

}  // namespace nimb::cli

#endif  // NIMB_CLI_COMMAND_FAMILIES_H_
