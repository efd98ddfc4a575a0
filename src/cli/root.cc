#include "src/cli/root.h"

#include "src/cli/command_families.h"

namespace nimb::cli {

RootCommand NewRootCommandWithBuildInfo(const common::v1alpha1::VersionInfo& build) {
  RootCommand root;
  root.options = std::make_unique<runner::ConnectionOptions>();
  root.command = std::make_unique<commandtree::Command>("nimbctl", "Manage nimb machines");
  runner::ConnectionOptions& o = *root.options;
  commandtree::Command& cmd = *root.command;
  cmd.AddFlag(&o.config_path,
              {.name = "config", .help = "client configuration path", .persistent = true});
  cmd.AddFlag(&o.contexts, {.name = "context",
                            .help = "client context names or patterns, comma-separated",
                            .split_at_commas = false,
                            .persistent = true});
  cmd.AddFlag(&o.endpoints,
              {.name = "endpoints", .shorthand = 'e', .help = "API endpoints", .persistent = true});
  cmd.AddFlag(&o.nodes,
              {.name = "nodes", .shorthand = 'n', .help = "target nodes", .persistent = true});
  cmd.AddFlag(&o.timeout, {.name = "timeout",
                           .help = "per-request timeout",
                           .default_value = absl::Seconds(30),
                           .persistent = true});
  cmd.AddFlag(&o.maintenance, {.name = "insecure",
                               .help = "use maintenance TLS without CA authentication",
                               .persistent = true});
  cmd.AddFlag(&o.fingerprint, {.name = "cert-fingerprint",
                               .help = "maintenance server SPKI SHA-256 fingerprint",
                               .persistent = true});

  AddClientConfigCompletion(cmd, o);

  runner::ClientFactoryProvider provider = runner::NewClientFactoryProvider(o);
  AddVersionCommand(cmd, build, provider);
  AddGenCommand(cmd);
  AddValidateCommand(cmd);
  AddStatusCommand(cmd, provider);
  AddMetricsCommand(cmd, provider);
  AddDashboardCommand(cmd, provider);
  AddNetworkCommand(cmd, provider);
  AddApplyConfigCommand(cmd, provider, [&o] { return o.maintenance; });
  AddGetConfigCommand(cmd, provider);
  AddDiffConfigCommand(cmd, provider);
  AddRebootCommand(cmd, provider);
  AddShutdownCommand(cmd, provider);
  AddK3sCommand(cmd, provider);
  AddKubeconfigCommand(cmd, provider);
  AddLogsCommand(cmd, provider);
  AddClientConfigCommand(cmd, o);
  return root;
}

Error Execute(RootCommand& root, const std::vector<std::string>& args, std::istream& in,
              std::ostream& out, std::ostream& err) {
  return root.command->Execute(args, in, out, err);
}

}  // namespace nimb::cli
