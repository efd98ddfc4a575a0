// gen config: generates a new cluster's machine and client configuration
// and writes both files exclusively.
#include "absl/strings/str_cat.h"
#include "src/base/output.h"
#include "src/cli/command_families.h"
#include "src/cli/files.h"
#include "src/generate/generate.h"
#include "src/machineconfig/input.h"

namespace nimb::cli {
namespace {

struct GenConfigOptions {
  std::string output_directory;
  std::string cluster_name;
  std::string node_name;
  std::string hostname;
  std::string endpoint;
  std::string interface_name;
  bool dhcp = true;
  std::string address;
  std::string gateway;
  std::vector<std::string> dns_servers;
  std::string k3s_version;
  std::string install_mode;
};

generate::GeneratorOptions GeneratorOptionsFrom(const GenConfigOptions& o) {
  generate::GeneratorOptions g;
  g.cluster_name = o.cluster_name;
  g.node_name = o.node_name;
  g.hostname = o.hostname;
  g.endpoint = o.endpoint;
  g.network_interface.name = o.interface_name;
  g.network_interface.dhcp = o.dhcp;
  if (!o.address.empty()) g.network_interface.addresses = {o.address};
  g.network_interface.gateway = o.gateway;
  g.network_interface.dns_servers = o.dns_servers;
  g.k3s_version = o.k3s_version;
  g.install_mode = {o.install_mode};
  return g;
}

Error RunGenConfig(const commandtree::CommandEnv& env, const GenConfigOptions& options) {
  Expected<generate::GeneratedConfig> generated = generate::Config(GeneratorOptionsFrom(options));
  if (!generated) {
    const generate::ValidationError* invalid = generated.error().As<generate::ValidationError>();
    if (invalid == nullptr) return generated.error();
    if (Error err = machineconfig::WriteViolations(env.err, invalid->violations)) return err;
    return Error::WithCause(absl::StrCat(machineconfig::ErrInvalidMachineConfig().message(),
                                         ": generated configuration"),
                            machineconfig::ErrInvalidMachineConfig());
  }
  Expected<std::vector<std::string>> paths = WriteGeneratedArtifacts(
      options.output_directory, generated->machine_config, generated->client_config);
  if (!paths) return paths.error();
  for (const std::string& path : *paths) {
    if (Error err = WriteTo(env.out, path + "\n")) return err;
  }
  return Error();
}

}  // namespace

void AddGenCommand(commandtree::Command& root) {
  commandtree::Command& group = root.AddCommand("gen", "Generate configuration files");
  commandtree::Command& cmd =
      group.AddCommand("config", "Generate machine and admin client configurations");
  auto o = std::make_shared<GenConfigOptions>();
  cmd.AddStringFlag("output-dir", 'o', &o->output_directory, ".", "output directory");
  cmd.AddStringFlag("cluster", 0, &o->cluster_name, "", "cluster name");
  cmd.AddStringFlag("name", 0, &o->node_name, "", "node name");
  cmd.AddStringFlag("hostname", 0, &o->hostname, "", "node hostname");
  cmd.AddStringFlag("endpoint", 0, &o->endpoint, "",
                    "client API endpoint (defaults to hostname:50000)");
  cmd.AddStringFlag("interface", 0, &o->interface_name, "eth0", "network interface name");
  cmd.AddBoolFlag("dhcp", 0, &o->dhcp, true, "configure the network interface with DHCP");
  cmd.AddStringFlag("address", 0, &o->address, "", "static IPv4 address with prefix");
  cmd.AddStringFlag("gateway", 0, &o->gateway, "", "default IPv4 gateway");
  cmd.AddListFlag("dns", 0, &o->dns_servers, "DNS server IPv4 addresses");
  cmd.AddStringFlag("k3s-version", 0, &o->k3s_version, "v1.33.3+k3s1", "pinned k3s version");
  cmd.AddStringFlag("install-mode", 0, &o->install_mode, "airgap",
                    "k3s install mode (airgap or online)");
  cmd.CompleteFlag("output-dir", commandtree::Completion::Directories());
  cmd.CompleteFlag("install-mode", commandtree::Completion::Words({"airgap", "online"}));
  cmd.MarkRequired("cluster");
  cmd.MarkRequired("name");
  cmd.MarkRequired("hostname");
  cmd.SetAction([o](const commandtree::CommandEnv& env) { return RunGenConfig(env, *o); });
}

}  // namespace nimb::cli
