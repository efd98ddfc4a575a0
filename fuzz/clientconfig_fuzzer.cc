// Client configuration files as an operator might edit them: Load must fail
// cleanly or give a configuration that Marshal writes and Load reads back
// unchanged, and every context that Resolve accepts must keep the promises
// of a resolved context (named, cleaned target lists, all or no
// credentials, trimmed server name, sorted targets).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "src/base/text.h"
#include "src/clientconfig/config.h"

namespace {

namespace cc = nimb::clientconfig;

// Unicode White_Space, an oracle written apart from the code under test.
bool IsSpace(char32_t r) {
  return (r >= '\t' && r <= '\r') || r == ' ' || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

std::vector<nimb::DecodedRune> Runes(std::string_view text) {
  std::vector<nimb::DecodedRune> runes;
  while (!text.empty()) {
    runes.push_back(nimb::DecodeRune(text));
    text.remove_prefix(runes.back().size);
  }
  return runes;
}

bool IsSpace(const nimb::DecodedRune& r) { return r.valid && IsSpace(r.rune); }

bool Trimmed(std::string_view text) {
  std::vector<nimb::DecodedRune> runes = Runes(text);
  return runes.empty() || (!IsSpace(runes.front()) && !IsSpace(runes.back()));
}

bool Blank(std::string_view text) {
  std::vector<nimb::DecodedRune> runes = Runes(text);
  return std::all_of(runes.begin(), runes.end(), [](const auto& r) { return IsSpace(r); });
}

void CheckAddresses(const std::vector<std::string>& addresses) {
  std::set<std::string> seen;
  for (const std::string& address : addresses) {
    FUZZ_CHECK(!address.empty());
    FUZZ_CHECK(Trimmed(address));
    FUZZ_CHECK(seen.insert(address).second);
  }
}

void CheckResolved(const cc::Config& config, const cc::ResolvedContext& resolved) {
  FUZZ_CHECK(config.contexts.contains(resolved.name));
  // The only unnamed context is one that the file itself names "".
  FUZZ_CHECK(!resolved.name.empty() || config.contexts.size() == 1);
  CheckAddresses(resolved.endpoints);
  CheckAddresses(resolved.nodes);
  FUZZ_CHECK(!resolved.endpoints.empty() || !resolved.nodes.empty());
  int present = !Blank(resolved.ca) + !Blank(resolved.certificate) + !Blank(resolved.key);
  FUZZ_CHECK(present == 0 || present == 3);
  FUZZ_CHECK(Trimmed(resolved.server_name));

  std::vector<std::string> targets = resolved.Targets();
  FUZZ_CHECK(std::is_sorted(targets.begin(), targets.end()));
  std::vector<std::string> expected = resolved.nodes.empty() ? resolved.endpoints : resolved.nodes;
  std::sort(expected.begin(), expected.end());
  FUZZ_CHECK(targets == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view file(reinterpret_cast<const char*>(data), size);
  nimb::Expected<cc::Config> config = cc::Load(file);
  if (!config) {
    FUZZ_CHECK(!config.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(!config->contexts.empty());

  nimb::Expected<std::string> marshalled = cc::Marshal(*config);
  FUZZ_CHECK(marshalled.has_value());
  nimb::Expected<cc::Config> reloaded = cc::Load(*marshalled);
  if (!reloaded) std::fprintf(stderr, "%s\n", reloaded.error().message().c_str());
  FUZZ_CHECK(reloaded.has_value());
  FUZZ_CHECK(*reloaded == *config);

  // The file's own selection, then each context by name, once with the
  // file's targets and once with the other list's entries as overrides.
  if (auto resolved = cc::Resolve(&*config, "", {}, {})) CheckResolved(*config, *resolved);
  for (const auto& [name, context] : config->contexts) {
    if (auto resolved = cc::Resolve(&*config, name, {}, {})) CheckResolved(*config, *resolved);
    if (auto resolved = cc::Resolve(&*config, name, context.nodes, context.endpoints)) {
      CheckResolved(*config, *resolved);
    }
  }
  return 0;
}
