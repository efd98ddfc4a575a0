// The client configuration file: named contexts, each with the machines'
// API endpoints, optional target nodes and mutual-TLS material. Load reads
// the file strictly, Resolve selects one context and applies the
// command-line overrides, ResolveContexts does the same for every context
// that the --context values select, and ResolvedContext::Targets gives the
// sorted
// target list on which every request is made. Marshal writes the file form
// that the configuration generator produces.
//
// Thread-safety: plain values and pure functions.
#ifndef NIMB_CLIENTCONFIG_CONFIG_H_
#define NIMB_CLIENTCONFIG_CONFIG_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace nimb::clientconfig {

// One client context of the file.
struct Context {
  std::vector<std::string> endpoints;
  std::vector<std::string> nodes;
  std::string ca;           // key "ca": base64 of PEM, or raw PEM
  std::string certificate;  // key "crt"
  std::string key;          // key "key"
  std::string server_name;  // key "serverName"
  bool operator==(const Context&) const = default;
};

// The whole file.
struct Config {
  std::string context;  // the current context's name; may be empty
  std::map<std::string, Context> contexts;
  bool operator==(const Config&) const = default;
};

// A context after selection and overrides; see Resolve for its invariants.
struct ResolvedContext {
  std::string name;
  std::vector<std::string> endpoints;
  std::vector<std::string> nodes;
  std::string ca;
  std::string certificate;
  std::string key;
  std::string server_name;

  // Nodes if there are any, otherwise endpoints, sorted byte-wise; a copy.
  std::vector<std::string> Targets() const;
  // The same in the order given, on the command line or in the file.
  std::vector<std::string> TargetsAsGiven() const { return nodes.empty() ? endpoints : nodes; }
};

Expected<Config> Load(std::string_view data);

// The payload of the error for a context name that the file lacks: the
// names the file has, sorted, so that the user can be shown the way out.
struct UnknownContext {
  std::vector<std::string> known;
};

// "client context %q does not exist" for `name`, carrying UnknownContext.
Error ErrContextDoesNotExist(const Config& config, std::string_view name);

// The context that Resolve selects when no name is given: the file's
// `context` trimmed, else the name of the only context, else empty. The
// name need not exist.
std::string CurrentContext(const Config& config);

// `config` may be null ("client configuration is nil").
Expected<ResolvedContext> Resolve(const Config* config, std::string_view context_name,
                                  const std::vector<std::string>& endpoint_overrides,
                                  const std::vector<std::string>& node_overrides);

// What the command line says about contexts: the --context values (see
// SelectContexts) and the overrides of one context's targets and transport.
struct ContextSelection {
  std::vector<std::string> contexts = {};
  std::vector<std::string> endpoints = {};  // --endpoints
  std::vector<std::string> nodes = {};      // --nodes
  bool insecure = false;                    // --insecure
};

// The selected contexts, resolved, in the order selected
// (SelectContextsInOrder). With no context named it
// is Resolve of the current context, and with one it is that context as
// Resolve gives it, errors included. With several, any override fails with
// "FLAG selects the targets of one context: it cannot be used with several
// contexts", FLAG being the first of --endpoints, --nodes and --insecure
// that is given; then the first context that does not resolve fails the
// whole selection with Resolve's error, which names it.
Expected<std::vector<ResolvedContext>> ResolveContexts(const Config* config,
                                                       const ContextSelection& selection);

// Trimmed, non-empty, first occurrence of each entry kept, in order.
std::vector<std::string> CleanedAddresses(const std::vector<std::string>& addresses);

// The file form: keys context, contexts; in a context endpoints, nodes
// (omitted when empty), ca, crt, key, serverName (omitted when empty).
Expected<std::string> Marshal(const Config& config);

}  // namespace nimb::clientconfig

#endif  // NIMB_CLIENTCONFIG_CONFIG_H_
