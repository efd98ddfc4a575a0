// gen config: generates a new cluster's machine and client configuration
// and writes both files exclusively.
#include "absl/strings/str_cat.h"
#include "src/base/output.h"
#include "src/cli/command_families.h"
#include "src/cli/secret_files.h"
#include "src/generate/generate.h"
#include "src/machineconfig/input.h"

namespace nimb::cli {
namespace {

// The flags of gen config write straight into these fields, so an instance has to outlive the
// parsing and the action that reads it.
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

// Copies the flag values across without judging them; what does not fit together is left to
// GenerateConfig, whose violations RunGenConfig prints.
generate::GeneratorOptions GeneratorOptionsFrom(const GenConfigOptions& o) {
  generate::GeneratorOptions g;
  g.cluster_name = o.cluster_name;
  g.node_name = o.node_name;
  g.hostname = o.hostname;
  g.endpoint = o.endpoint;
  g.network_interface.name = o.interface_name;
  g.network_interface.dhcp = o.dhcp;
  // Without --address the list keeps its default. Assigning it regardless would hand the generator
  // a list with one empty address.
  if (!o.address.empty()) g.network_interface.addresses = {o.address};
  g.network_interface.gateway = o.gateway;
  g.network_interface.dns_servers = o.dns_servers;
  g.k3s_version = o.k3s_version;
  g.install_mode = {o.install_mode};
  return g;
}

// Generates in memory first and touches the output directory only once that has succeeded, so
// rejected options leave no files behind. On success the paths go to env.out, one per line.
Error RunGenConfig(const commandtree::CommandEnv& env, const GenConfigOptions& options) {
  Expected<generate::GeneratedConfig> generated =
      generate::GenerateConfig(GeneratorOptionsFrom(options));
  if (!generated) {
    // Null means the failure was not one of validation; it has no violations to list and is
    // returned unchanged.
    const generate::ValidationError* invalid = generated.error().As<generate::ValidationError>();
    if (invalid == nullptr) return generated.error();
    // The violations go to env.err in full, and the error returned below stays a short summary. If
    // they cannot be written, the write error takes the summary's place.
    if (Error err = machineconfig::WriteViolations(env.err, invalid->violations)) return err;
    // The cause keeps ErrInvalidMachineConfig in the chain for callers that test for it, while the
    // message adds which configuration was meant.
    return Error::WithCause(absl::StrCat(machineconfig::ErrInvalidMachineConfig().message(),
                                         ": generated configuration"),
                            machineconfig::ErrInvalidMachineConfig());
  }
  Expected<std::vector<std::string>> paths = WriteGeneratedArtifacts(
      options.output_directory, generated->machine_config, generated->client_config);
  if (!paths) return paths.error();
  for (const std::string& path : *paths) {
    // By now the files exist: a failed write here ends the command with an error but does not
    // remove them.
    if (Error err = WriteTo(env.out, path + "\n")) return err;
  }
  return Error();
}

}  // namespace

// `options` is captured by reference and must still be alive when the group's callback runs. gen
// config itself works offline and does not read it; it is only handed on to AddGenClientCommand.
void AddGenCommand(commandtree::Command& root, const runner::ConnectionOptions& options) {
  root.AddCommand("gen", "Generate configuration files", [&options](commandtree::Command& group) {
    commandtree::Command& cmd =
        group.AddCommand("config", "Generate machine and admin client configurations");
    cmd.SetManualDescription(
        "Generate, offline, a new cluster's machine configuration (machine.yaml) and\n"
        "a client configuration (nimbconfig) with a fresh issuing CA and an admin\n"
        "client certificate. Both files are created new, readable by their owner only;\n"
        "an existing file is never overwritten.\n"
        "\n"
        "Add the client configuration to ~/.nimb/config with \"nimbctl config merge\".");
    cmd.AddExample("Generate a cluster of one machine into the directory alpha:",
                   "nimbctl gen config --cluster alpha --name node-a --hostname node-a -o alpha");
    // AddFlag receives raw pointers into this struct. The action below captures the shared_ptr by
    // value, which keeps the fields alive after this callback returns.
    auto o = std::make_shared<GenConfigOptions>();
    cmd.AddFlag(
        &o->output_directory,
        {.name = "output-dir", .shorthand = 'o', .help = "output directory", .default_value = "."});
    cmd.AddFlag(&o->cluster_name, {.name = "cluster", .help = "cluster name"});
    cmd.AddFlag(&o->node_name, {.name = "name", .help = "node name"});
    cmd.AddFlag(&o->hostname, {.name = "hostname", .help = "node hostname"});
    // Has no default_value because the default depends on another flag; when it is not given, the
    // empty string is passed on to the generator.
    cmd.AddFlag(&o->endpoint,
                {.name = "endpoint", .help = "client API endpoint (defaults to hostname:50000)"});
    cmd.AddFlag(&o->interface_name,
                {.name = "interface", .help = "network interface name", .default_value = "eth0"});
    cmd.AddFlag(&o->dhcp, {.name = "dhcp",
                           .help = "configure the network interface with DHCP",
                           .default_value = true});
    // Giving --address does not turn DHCP off here: --dhcp keeps its own value, and both reach the
    // generator.
    cmd.AddFlag(&o->address, {.name = "address", .help = "static IPv4 address with prefix"});
    cmd.AddFlag(&o->gateway, {.name = "gateway", .help = "default IPv4 gateway"});
    cmd.AddFlag(&o->dns_servers, {.name = "dns", .help = "DNS server IPv4 addresses"});
    cmd.AddFlag(
        &o->k3s_version,
        {.name = "k3s-version", .help = "pinned k3s version", .default_value = "v1.33.3+k3s1"});
    cmd.AddFlag(&o->install_mode, {.name = "install-mode",
                                   .help = "k3s install mode (airgap or online)",
                                   .default_value = "airgap"});
    cmd.CompleteFlag("output-dir", commandtree::Completion::Directories());
    cmd.CompleteFlag("install-mode", commandtree::Completion::Words({"airgap", "online"}));
    // The other flags either have a default or may stay empty.
    cmd.MarkRequired("cluster");
    cmd.MarkRequired("name");
    cmd.MarkRequired("hostname");
    cmd.SetAction([o](const commandtree::CommandEnv& env) { return RunGenConfig(env, *o); });
    AddGenClientCommand(group, options);
  });
}

}  // namespace nimb::cli
