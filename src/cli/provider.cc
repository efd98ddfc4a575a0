// The connection-factory provider: finds and reads the client
// configuration, resolves the selected context against the command-line
// overrides and creates the factory. Nothing is read before a command asks.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "absl/strings/str_cat.h"
#include "src/base/system_error.h"
#include "src/base/text.h"
#include "src/cli/commands.h"
#include "src/cli/root.h"
#include "src/client/factory.h"
#include "src/clientconfig/config.h"

namespace nimb::cli {
namespace {

struct ConfigPath {
  std::string path;
  bool explicit_path = false;
};

Expected<ConfigPath> ClientConfigPath(const std::string& flag_value) {
  if (!flag_value.empty()) return ConfigPath{flag_value, true};
  const char* env = std::getenv("NIMBCONFIG");
  if (env != nullptr && *env != '\0') return ConfigPath{env, true};
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Unexpected(Error::Wrap("determine home directory", Error::New("$HOME is not defined")));
  }
  return ConfigPath{JoinPath(home, ".nimb/config"), false};
}

// The whole file, or the failing call's errno.
Expected<std::string> ReadWholeFile(const std::string& path, int* errnum) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *errnum = errno;
    return Unexpected(PathError("open", path, errno));
  }
  std::string data;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *errnum = errno;
      ::close(fd);
      return Unexpected(PathError("read", path, *errnum));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// A configuration with one empty context, "maintenance", for reaching
// machines by --insecure and explicit targets when no file exists.
clientconfig::Config MaintenanceConfig() {
  clientconfig::Config config;
  config.context = "maintenance";
  config.contexts["maintenance"] = clientconfig::Context{};
  return config;
}

Expected<clientconfig::Config> LoadClientConfig(const RootOptions& options) {
  Expected<ConfigPath> where = ClientConfigPath(options.config_path);
  if (!where) return Unexpected(where.error());
  int errnum = 0;
  Expected<std::string> data = ReadWholeFile(where->path, &errnum);
  if (!data) {
    bool has_targets = !options.endpoints.empty() || !options.nodes.empty();
    if (errnum == ENOENT && !where->explicit_path && options.maintenance && has_targets) {
      return MaintenanceConfig();
    }
    return Unexpected(
        Error::Wrap(absl::StrCat("read client configuration ", Quote(where->path)), data.error()));
  }
  Expected<clientconfig::Config> config = clientconfig::Load(*data);
  if (!config) {
    return Unexpected(Error::Wrap(absl::StrCat("load client configuration ", Quote(where->path)),
                                  config.error()));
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
Completion ContextCompletion(
    const RootOptions& options,
    std::function<std::vector<std::string>(const clientconfig::ResolvedContext&)> select) {
  return Completion::Computed([&options, select = std::move(select)] {
    Expected<clientconfig::Config> config = LoadClientConfig(options);
    if (!config) return std::vector<std::string>();
    Expected<clientconfig::ResolvedContext> context =
        clientconfig::Resolve(&*config, options.context_name, {}, {});
    if (!context) return std::vector<std::string>();
    return select(*context);
  });
}

}  // namespace

ClientFactoryProvider NewClientFactoryProvider(const RootOptions& options) {
  return [&options] { return NewClientFactory(options); };
}

Completion ContextNameCompletion(const RootOptions& options) {
  return Completion::Computed([&options] {
    std::vector<std::string> names;
    Expected<clientconfig::Config> config = LoadClientConfig(options);
    if (!config) return names;
    for (const auto& [name, context] : config->contexts) names.push_back(name);
    return names;
  });
}

void AddClientConfigCompletion(Command& root, const RootOptions& options) {
  root.CompleteFlag("config", Completion::Files());
  root.CompleteFlag("context", ContextNameCompletion(options));
  root.CompleteFlag("endpoints", ContextCompletion(options, [](const auto& context) {
                      return context.endpoints;
                    }));
  root.CompleteFlag("nodes",
                    ContextCompletion(options, [](const auto& context) { return context.nodes; }));
}

}  // namespace nimb::cli
