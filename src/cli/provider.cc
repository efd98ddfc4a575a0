// The connection-factory provider: finds and reads the client
// configuration, resolves the selected context against the command-line
// overrides and creates the factory. Nothing is read before a command asks.
#include <cerrno>
#include <cstdlib>

#include "src/base/system_error.h"
#include "src/cli/commands.h"
#include "src/cli/root.h"
#include "src/client/factory.h"
#include "src/clientconfig/config.h"
#include "src/clientconfig/file.h"

namespace nimb::cli {
namespace {

// A configuration with one empty context, "maintenance", for reaching
// machines by --insecure and explicit targets when no file exists.
clientconfig::Config MaintenanceConfig() {
  clientconfig::Config config;
  // The current context has to match the key of the one map entry, so both use the same text.
  config.context = "maintenance";
  config.contexts["maintenance"] = clientconfig::Context{};
  return config;
}

Expected<clientconfig::Config> LoadClientConfig(const RootOptions& options) {
  Expected<ClientConfigPath> where = FindClientConfig(options.config_path);
  if (!where) return Unexpected(where.error());
  // Starts at 0, which differs from ENOENT, so a failure that leaves it untouched is not taken for
  // a missing file.
  int read_errno = 0;
  Expected<clientconfig::Config> config = clientconfig::LoadFile(where->path, &read_errno);
  bool has_targets = !options.endpoints.empty() || !options.nodes.empty();
  if (!config && read_errno == ENOENT && !where->explicit_path && options.maintenance &&
      has_targets) {
    return MaintenanceConfig();
  }
  return config;
}

Expected<std::unique_ptr<client::Factory>> NewClientFactory(const RootOptions& options) {
  Expected<clientconfig::Config> config = LoadClientConfig(options);
  if (!config) return Unexpected(config.error());
  Expected<clientconfig::ResolvedContext> context =
      clientconfig::Resolve(&*config, options.context_name, options.endpoints, options.nodes);
  if (!context) return Unexpected(context.error());
  client::FactoryOptions factory_options;
  factory_options.context = *std::move(context);
  factory_options.timeout = options.timeout;
  factory_options.maintenance = options.maintenance;
  factory_options.fingerprint = options.fingerprint;
  return client::NewFactory(std::move(factory_options));
}

// The addresses that `select` picks from the context the options select;
// none if the file cannot be read or the context not resolved.
commandtree::Completion ContextCompletion(
    const RootOptions& options,
    std::function<std::vector<std::string>(const clientconfig::ResolvedContext&)> select) {
  // The lambda keeps a reference to the options and reads them when candidates are asked for, so a
  // --config given on the same command line counts. The options must outlive the completion.
  return commandtree::Completion::Computed([&options, select = std::move(select)] {
    Expected<clientconfig::Config> config = LoadClientConfig(options);
    if (!config) return std::vector<std::string>();
    // Endpoints and nodes are passed empty so that the candidates come from the context itself,
    // not from values already typed.
    Expected<clientconfig::ResolvedContext> context =
        clientconfig::Resolve(&*config, options.context_name, {}, {});
    if (!context) return std::vector<std::string>();
    return select(*context);
  });
}

}  // namespace

// The first non-empty source wins: the flag, then NIMBCONFIG, then HOME. Whether the file exists
// is not tested here. The second field is true for the flag and the variable, which rules out
// LoadClientConfig's maintenance fallback; with only HOME=/home/op set it is false.
Expected<ClientConfigPath> FindClientConfig(const std::string& config_flag) {
  if (!config_flag.empty()) return ClientConfigPath{config_flag, true};
  const char* env = std::getenv("NIMBCONFIG");
  if (env != nullptr && *env != '\0') return ClientConfigPath{env, true};
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Unexpected(Error::Wrap("determine home directory", Error::New("$HOME is not defined")));
  }
  return ClientConfigPath{JoinPath(home, ".nimb/config"), false};
}

// Captures the options by reference, so they must outlive the provider. Each call loads the
// configuration again and sees the option values of that moment.
ClientFactoryProvider NewClientFactoryProvider(const RootOptions& options) {
  return [&options] { return NewClientFactory(options); };
}

commandtree::Completion ContextNameCompletion(const RootOptions& options) {
  return commandtree::Completion::Computed([&options] {
    std::vector<std::string> names;
    Expected<clientconfig::Config> config = LoadClientConfig(options);
    // Completion has no way to report an error here, so an unreadable configuration simply offers
    // no names.
    if (!config) return names;
    for (const auto& [name, context] : config->contexts) names.push_back(name);
    return names;
  });
}

void AddClientConfigCompletion(commandtree::Command& root, const RootOptions& options) {
  root.CompleteFlag("config", commandtree::Completion::Files());
  root.CompleteFlag("context", ContextNameCompletion(options));
  root.CompleteFlag("endpoints", ContextCompletion(options, [](const auto& context) {
                      return context.endpoints;
                    }));
  root.CompleteFlag("nodes",
                    ContextCompletion(options, [](const auto& context) { return context.nodes; }));
}

}  // namespace nimb::cli
