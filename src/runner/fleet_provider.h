// Where a command's connections come from: the global options that select
// the machines and how to reach them, the client configuration they select,
// and the provider that turns both into a fleet of connection factories, one
// per selected context, when a command asks for one.
//
// Thread-safety: ConnectionOptions is written by the parser before any
// action runs and only read afterwards; a provider is called on the
// command's thread.
#ifndef NIMB_RUNNER_FLEET_PROVIDER_H_
#define NIMB_RUNNER_FLEET_PROVIDER_H_

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "src/base/error.h"
#include "src/client/factory_options.h"
#include "src/client/fleet.h"
#include "src/clientconfig/config.h"

namespace nimb::runner {

// The global flags: the client configuration and the contexts it selects
// (each --context value whole, as clientconfig::SelectContexts reads it),
// the targets that override one context's, the per-request timeout, and
// maintenance mode.
struct ConnectionOptions {
  std::string config_path;
  std::vector<std::string> contexts;
  std::vector<std::string> endpoints;
  std::vector<std::string> nodes;
  absl::Duration timeout = client::kDefaultRequestTimeout;
  bool maintenance = false;
  std::string fingerprint;
  // Where the provider announces, before any connection, the selected
  // client certificates that end within client::kExpiryWarningWindow; null
  // for nowhere. Not a flag: the program points it at a terminal only.
  std::ostream* expiry_warnings = nullptr;
};

// Creates a new fleet from the global options, or fails before anything is
// sent. With one selected context the fleet fails and behaves as that
// context's factory. The caller owns and closes the fleet.
using FleetProvider = std::function<Expected<std::unique_ptr<client::Fleet>>()>;

// A provider that reads `options` (which must outlive it) only when called.
FleetProvider NewFleetProvider(const ConnectionOptions& options);

// Announces the certificates of `options.expiry_warnings` now rather than
// when the fleet is made, and not again then: for a command that prints
// before it asks for its fleet, so that the warning still comes first.
void AnnounceExpiryNow(ConnectionOptions& options);

// Where the client configuration is: --config, else NIMBCONFIG, else
// .nimb/config in the home directory; the first two are explicit.
struct ClientConfigPath {
  std::string path;
  bool explicit_path = false;
};
Expected<ClientConfigPath> FindClientConfig(const std::string& config_flag);

// The client configuration `options` select; with --insecure and explicit
// targets, a missing file found by the default search is a configuration
// with one empty context, "maintenance".
Expected<clientconfig::Config> LoadClientConfig(const ConnectionOptions& options);

// The contexts `options` select, resolved, as the fleet gets them.
Expected<std::vector<clientconfig::ResolvedContext>> SelectedContexts(
    const ConnectionOptions& options);

// What the options say about contexts, for clientconfig::ResolveContexts.
clientconfig::ContextSelection Selection(const ConnectionOptions& options);

}  // namespace nimb::runner

#endif  // NIMB_RUNNER_FLEET_PROVIDER_H_
