/*
 * Folds contexts into a configuration one at a time. Merging one context settles the name it ends
 * up under, and the loop over files follows each file's current context to that name, so a rename
 * carries the selection along.
 */
#include "src/clientconfig/merge.h"

#include "absl/strings/str_cat.h"

namespace nimb::clientconfig {

MergedContext MergeContext(Config& config, const std::string& name, const Context& context) {
  auto [found, added] = config.contexts.try_emplace(name, context);
  if (added) return {name, name, MergedContext::Outcome::kAdded};
  if (found->second == context) return {name, name, MergedContext::Outcome::kUnchanged};
  for (int suffix = 1;; ++suffix) {
    std::string candidate = absl::StrCat(name, "-", suffix);
    // A taken slot is left untouched and returned for comparison: with "a" and "a-1" held by
    // different contexts, a new "a" lands on "a-2".
    auto [slot, inserted] = config.contexts.try_emplace(candidate, context);
    if (inserted || slot->second == context) {
      return {name, std::move(candidate), MergedContext::Outcome::kRenamed};
    }
  }
}

std::vector<MergedContext> MergeConfigs(Config& config, const std::vector<Config>& files) {
  std::vector<MergedContext> merged;
  std::string current;
  for (const Config& file : files) {
    const std::string file_current = CurrentContext(file);
    for (const auto& [name, context] : file.contexts) {
      merged.push_back(MergeContext(config, name, context));
      if (name == file_current) current = merged.back().name;
    }
  }
  if (!current.empty()) config.context = current;
  return merged;
}

}  // namespace nimb::clientconfig
