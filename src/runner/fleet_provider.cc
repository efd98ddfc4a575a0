// The fleet provider: finds and reads the client
// configuration, resolves the selected contexts against the command-line
// overrides and creates their fleet. Nothing is read before a command asks.
#include "src/runner/fleet_provider.h"

#include <cerrno>
#include <cstdlib>

#include "absl/time/clock.h"
#include "src/base/output.h"
#include "src/base/system_error.h"
#include "src/base/text.h"
#include "src/client/client_certificate.h"
#include "src/clientconfig/file.h"

namespace nimb::runner {
namespace {

// A configuration with one empty context, "maintenance", for reaching
// machines by --insecure and explicit targets when no file exists.
clientconfig::Config MaintenanceConfig() {
  clientconfig::Config config;
  config.context = "maintenance";
  config.contexts["maintenance"] = clientconfig::Context{};
  return config;
}

// One line per context whose client certificate ends soon. A certificate
// that cannot be read, or is out of date, is left to the fleet, which
// fails that context's targets with the reason.
void WarnOfExpiry(std::ostream& out, const std::vector<clientconfig::ResolvedContext>& contexts) {
  const absl::Time now = absl::Now();
  for (const clientconfig::ResolvedContext& context : contexts) {
    if (TrimSpace(context.certificate).empty()) continue;
    Expected<client::ClientCertificate> read =
        client::ReadClientCertificate(context.ca, context.certificate);
    if (!read) continue;
    if (std::optional<std::string> line =
            client::ExpiryWarning(context.name, read->certificate, now)) {
      // A warning that cannot be shown must not stop the command.
      (void)WriteTo(out, *line + "\n");
    }
  }
}

Expected<std::unique_ptr<client::Fleet>> NewClientFleet(const ConnectionOptions& options) {
  Expected<std::vector<clientconfig::ResolvedContext>> contexts = SelectedContexts(options);
  if (!contexts) return Unexpected(contexts.error());
  if (options.expiry_warnings != nullptr && !options.maintenance) {
    WarnOfExpiry(*options.expiry_warnings, *contexts);
  }
  return client::NewFleet({.contexts = *std::move(contexts),
                           .timeout = options.timeout,
                           .maintenance = options.maintenance,
                           .fingerprint = options.fingerprint});
}

}  // namespace

Expected<clientconfig::Config> LoadClientConfig(const ConnectionOptions& options) {
  Expected<ClientConfigPath> where = FindClientConfig(options.config_path);
  if (!where) return Unexpected(where.error());
  int read_errno = 0;
  Expected<clientconfig::Config> config = clientconfig::LoadFile(where->path, &read_errno);
  bool has_targets = !options.endpoints.empty() || !options.nodes.empty();
  if (!config && read_errno == ENOENT && !where->explicit_path && options.maintenance &&
      has_targets) {
    return MaintenanceConfig();
  }
  return config;
}

Expected<std::vector<clientconfig::ResolvedContext>> SelectedContexts(
    const ConnectionOptions& options) {
  Expected<clientconfig::Config> config = LoadClientConfig(options);
  if (!config) return Unexpected(config.error());
  return clientconfig::ResolveContexts(&*config, Selection(options));
}

clientconfig::ContextSelection Selection(const ConnectionOptions& options) {
  return {.contexts = options.contexts,
          .endpoints = options.endpoints,
          .nodes = options.nodes,
          .insecure = options.maintenance};
}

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

void AnnounceExpiryNow(ConnectionOptions& options) {
  if (options.expiry_warnings == nullptr || options.maintenance) return;
  // What cannot be read here fails the fleet later, in its own words.
  if (Expected<std::vector<clientconfig::ResolvedContext>> contexts = SelectedContexts(options)) {
    WarnOfExpiry(*options.expiry_warnings, *contexts);
  }
  options.expiry_warnings = nullptr;
}

FleetProvider NewFleetProvider(const ConnectionOptions& options) {
  return [&options] { return NewClientFleet(options); };
}

}  // namespace nimb::runner
