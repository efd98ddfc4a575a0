#include "src/cli/root.h"

#include "src/cli/command_families.h"

namespace nimb::cli {

RootCommand NewRootCommandWithBuildInfo(const common::v1alpha1::VersionInfo& build) {
  RootCommand root;
  root.options = std::make_unique<runner::ConnectionOptions>();
  root.command = std::make_unique<commandtree::Command>("nimbctl", "Manage nimb machines");
  runner::ConnectionOptions& o = *root.options;
  commandtree::Command& cmd = *root.command;
  cmd.AddPersistentStringFlag("config", 0, &o.config_path, "", "client configuration path");
  cmd.AddPersistentStringFlag("context", 0, &o.context_name, "", "client context name");
  cmd.AddPersistentListFlag("endpoints", 'e', &o.endpoints, "API endpoints");
  cmd.AddPersistentListFlag("nodes", 'n', &o.nodes, "target nodes");
  cmd.AddPersistentDurationFlag("timeout", 0, &o.timeout, absl::Seconds(30), "per-request timeout");
  cmd.AddPersistentBoolFlag("insecure", 0, &o.maintenance, false,
                            "use maintenance TLS without CA authentication");
  cmd.AddPersistentStringFlag("cert-fingerprint", 0, &o.fingerprint, "",
                              "maintenance server SPKI SHA-256 fingerprint");

  AddClientConfigCompletion(cmd, o);

  runner::ClientFactoryProvider provider = runner::NewClientFactoryProvider(o);
  AddVersionCommand(cmd, build, provider);
  AddGenCommand(cmd);
  AddValidateCommand(cmd);
  AddStatusCommand(cmd, provider);
  AddMetricsCommand(cmd, provider);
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
