/*
 * Reads and writes the client's YAML configuration and turns its named contexts into resolved
 * ones, ready for building a connection. Load decodes text through the two field tables, and
 * Marshal writes a Config back under the same keys. Resolve finds one context by name or by
 * default, while ResolveContexts takes a list of names from SelectContextsInOrder; both end in
 * ResolveFound, which applies overrides and checks addresses and credentials. Credentials are
 * passed on undecoded, and no state is kept between calls.
 */
#include "src/clientconfig/config.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "src/base/text.h"
#include "src/base/yaml_reader.h"
#include "src/base/yaml_writer.h"
#include "src/clientconfig/selection.h"

namespace nimb::clientconfig {
namespace {

using yaml::Decoder;
using yaml::DecodeText;
using yaml::DecodeTextList;
using yaml::Field;

// Pairs each YAML key with the member it fills; note that "crt" fills certificate. Marshal spells
// out the same keys, so a change here needs one there, or written files no longer load. The array
// size is explicit and has to grow with the list.
constexpr std::array<Field<Context>, 6> kContextFields{{
    {"endpoints", [](Decoder& d, Context& c) { return DecodeTextList(d, c.endpoints); }},
    {"nodes", [](Decoder& d, Context& c) { return DecodeTextList(d, c.nodes); }},
    {"ca", [](Decoder& d, Context& c) { return DecodeText(d, c.ca); }},
    {"crt", [](Decoder& d, Context& c) { return DecodeText(d, c.certificate); }},
    {"key", [](Decoder& d, Context& c) { return DecodeText(d, c.key); }},
    {"serverName", [](Decoder& d, Context& c) { return DecodeText(d, c.server_name); }},
}};

Error DecodeContexts(Decoder& d, std::map<std::string, Context>& out) {
  return yaml::DecodeMap(d, "Context", [&](std::string name) {
    // A new Context for each entry keeps keys missing from one context from inheriting the values
    // of the one before.
    Context context;
    if (Error err = yaml::DecodeRecord(d, "Context", kContextFields, context)) return err;
    out.emplace(std::move(name), std::move(context));
    return Error();
  });
}

constexpr std::array<Field<Config>, 2> kConfigFields{{
    {"context", [](Decoder& d, Config& c) { return DecodeText(d, c.context); }},
    {"contexts", [](Decoder& d, Config& c) { return DecodeContexts(d, c.contexts); }},
}};

bool IsBlank(std::string_view text) { return TrimSpace(text).empty(); }

// Steps after selection: `name` is the context's name as the file has it.
Expected<ResolvedContext> ResolveFound(std::string name, const Context& context,
                                       const std::vector<std::string>& endpoint_overrides,
                                       const std::vector<std::string>& node_overrides) {
  ResolvedContext resolved;
  // Overrides replace the context's list and are not merged with it. The choice is made before
  // blanks are dropped, so an override of just " " still displaces the configured endpoints and
  // leaves none. Nodes are chosen separately: overriding endpoints keeps the configured nodes.
  resolved.endpoints =
      CleanedAddresses(endpoint_overrides.empty() ? context.endpoints : endpoint_overrides);
  resolved.nodes = CleanedAddresses(node_overrides.empty() ? context.nodes : node_overrides);
  if (resolved.endpoints.empty() && resolved.nodes.empty()) {
    return Unexpected(
        Error::New(absl::StrFormat("client context %s has no endpoints or nodes", Quote(name))));
  }
  // Counts the values that are set, from 0 to 3. A CA and certificate without a key give 2 and are
  // refused. None at all is allowed here, because Unix sockets and maintenance mode need no
  // credentials; operational transport makes its own check.
  int credentials = !IsBlank(context.ca) + !IsBlank(context.certificate) + !IsBlank(context.key);
  if (credentials != 0 && credentials != 3) {
    return Unexpected(Error::New(
        absl::StrFormat("client context %s has incomplete mTLS credentials", Quote(name))));
  }
  resolved.name = std::move(name);
  resolved.ca = context.ca;
  resolved.certificate = context.certificate;
  resolved.key = context.key;
  // A server name of blanks becomes empty, which means that the target's host is checked instead.
  resolved.server_name = TrimSpace(context.server_name);
  return resolved;
}

// The overrides name one context's targets and transport, so they cannot
// stand for several; the first one given decides the message.
Error CheckOneContextFlags(const ContextSelection& selection) {
  const char* flag = !selection.endpoints.empty() ? "--endpoints"
                     : !selection.nodes.empty()   ? "--nodes"
                     : selection.insecure         ? "--insecure"
                                                  : nullptr;
  if (flag == nullptr) return Error();
  return Error::New(absl::StrCat(
      flag, " selects the targets of one context: it cannot be used with several contexts"));
}

}  // namespace

std::vector<std::string> ResolvedContext::Targets() const {
  std::vector<std::string> targets = TargetsAsGiven();
  std::sort(targets.begin(), targets.end());
  return targets;
}

Expected<Config> Load(std::string_view data) {
  Decoder decoder(data);
  Config config;
  Error err = decoder.NextDocument();
  if (!err) err = yaml::DecodeRecord(decoder, "Config", kConfigFields, config);
  if (!err) err = decoder.EndDocument();
  if (err) return Unexpected(Error::Wrap("decode client configuration", err));

  // Looks for a second document, so here an error is the good outcome: EndOfInput means that
  // nothing follows. A second document that reads through is refused as unsupported, and one that
  // does not is reported with its own error.
  err = decoder.NextDocument();
  if (!err) err = decoder.Skip(/*check_keys=*/false);
  if (!err) err = decoder.EndDocument();
  if (!err) {
    return Unexpected(
        Error::New("decode client configuration: multiple YAML documents are not supported"));
  }
  if (!err.Is(yaml::EndOfInput())) {
    return Unexpected(Error::Wrap("decode trailing client configuration", err));
  }
  if (config.contexts.empty())
    return Unexpected(Error::New("client configuration has no contexts"));
  return config;
}

std::vector<std::string> CleanedAddresses(const std::vector<std::string>& addresses) {
  std::vector<std::string> cleaned;
  // The views point into `addresses`, which outlives this set. Views into `cleaned` would dangle
  // once the vector grows and moves its strings.
  std::unordered_set<std::string_view> kept;
  for (const std::string& address : addresses) {
    std::string_view trimmed = TrimSpace(address);
    // Blanks and repeats are dropped and the first occurrence keeps its place: " a ", "b", "a", ""
    // gives "a", "b".
    if (trimmed.empty() || !kept.insert(trimmed).second) continue;
    cleaned.emplace_back(trimmed);
  }
  return cleaned;
}

Error ErrContextDoesNotExist(const Config& config, std::string_view name) {
  // The known names travel as a payload in map order, so a caller can list them without parsing
  // the message.
  UnknownContext payload;
  for (const auto& [known, context] : config.contexts) payload.known.push_back(known);
  return Error::WithPayload(absl::StrFormat("client context %s does not exist", Quote(name)),
                            std::move(payload));
}

// Falls back to the sole context when none is named. The result is empty if several exist and none
// is named, and a configured name is not checked for existence: Resolve finds that out in its
// lookup.
std::string CurrentContext(const Config& config) {
  std::string name(TrimSpace(config.context));
  if (name.empty() && config.contexts.size() == 1) name = config.contexts.begin()->first;
  return name;
}

Expected<ResolvedContext> Resolve(const Config* config, std::string_view context_name,
                                  const std::vector<std::string>& endpoint_overrides,
                                  const std::vector<std::string>& node_overrides) {
  if (config == nullptr) return Unexpected(Error::New("client configuration is nil"));
  std::string name(TrimSpace(context_name));
  if (name.empty()) name = CurrentContext(*config);
  // A sole context named "" cannot be selected: every resolved context has
  // a name that later messages can show.
  if (name.empty()) return Unexpected(Error::New("client context is not selected"));
  auto found = config->contexts.find(name);
  if (found == config->contexts.end()) {
    return Unexpected(ErrContextDoesNotExist(*config, name));
  }
  return ResolveFound(std::move(name), found->second, endpoint_overrides, node_overrides);
}

Expected<std::vector<ResolvedContext>> ResolveContexts(const Config* config,
                                                       const ContextSelection& selection) {
  if (config == nullptr) return Unexpected(Error::New("client configuration is nil"));
  Expected<std::vector<std::string>> names = SelectContextsInOrder(*config, selection.contexts);
  if (!names) return Unexpected(names.error());
  std::vector<ResolvedContext> resolved;
  // No names selected means the current context, and overrides are allowed since there is just
  // one.
  if (names->empty()) {
    Expected<ResolvedContext> current = Resolve(config, "", selection.endpoints, selection.nodes);
    if (!current) return Unexpected(current.error());
    resolved.push_back(*std::move(current));
    return resolved;
  }
  if (names->size() > 1) {
    if (Error err = CheckOneContextFlags(selection)) return Unexpected(err);
  }
  resolved.reserve(names->size());
  for (std::string& name : *names) {
    // at() throws for an unknown name, so the selection must hold only names of this
    // configuration. The reference is taken before the next call moves the name away.
    const Context& context = config->contexts.at(name);
    Expected<ResolvedContext> one =
        ResolveFound(std::move(name), context, selection.endpoints, selection.nodes);
    // The first context that fails ends the whole call; no partial list is returned.
    if (!one) return Unexpected(one.error());
    resolved.push_back(*std::move(one));
  }
  return resolved;
}

// Contexts are written in map order, so equal configurations give equal text. Endpoints appear
// even when empty, nodes and serverName only when set.
Expected<std::string> Marshal(const Config& config) {
  yaml::Writer w;
  w.Text("context", config.context);
  w.BeginMapping("contexts");
  for (const auto& [name, context] : config.contexts) {
    w.BeginMapping(name);
    w.TextList("endpoints", context.endpoints);
    if (!context.nodes.empty()) w.TextList("nodes", context.nodes);
    w.Text("ca", context.ca);
    w.Text("crt", context.certificate);
    w.Text("key", context.key);
    if (!context.server_name.empty()) w.Text("serverName", context.server_name);
    w.EndMapping();
  }
  w.EndMapping();
  return w.Finish();
}

}  // namespace nimb::clientconfig
