#include "src/clientconfig/selection.h"

#include <fnmatch.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "absl/strings/str_format.h"
#include "src/base/text.h"

namespace nimb::clientconfig {
namespace {

bool IsPattern(std::string_view item) { return item.find_first_of("*?[") != item.npos; }

// The offset just past the "]" that closes the bracket expression opened
// at `open`, or nullopt. Inside the brackets a leading "!" or "^" and then
// a leading "]" are members, "\" escapes the next byte, and "[:", "[." and
// "[=" open a class that runs to ":]", ".]" or "=]".
std::optional<size_t> BracketEnd(std::string_view pattern, size_t open) {
  size_t i = open + 1;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) ++i;
  if (i < pattern.size() && pattern[i] == ']') ++i;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == ']') return i + 1;
    if (c == '\\') {
      ++i;
    } else if (c == '[' && i + 1 < pattern.size() &&
               std::string_view(":.=").find(pattern[i + 1]) != std::string_view::npos) {
      const char terminator[] = {pattern[i + 1], ']', '\0'};
      size_t close = pattern.find(terminator, i + 2);
      if (close == pattern.npos) return std::nullopt;
      i = close + 1;
    }
  }
  return std::nullopt;
}

// fnmatch reads a "[" that is never closed as an ordinary character, so
// "edge-[ab" would quietly match nothing instead of saying what is wrong;
// this finds such a "[" first.
Error CheckBrackets(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      ++i;
    } else if (pattern[i] == '[') {
      std::optional<size_t> end = BracketEnd(pattern, i);
      if (!end) {
        return Error::New(
            absl::StrFormat("invalid context pattern %s: the \"[\" at offset %d "
                            "has no closing \"]\"",
                            Quote(pattern), i));
      }
      i = *end - 1;
    }
  }
  return Error();
}

// The names selected so far, in the order selected, each once.
class Selected {
 public:
  void Add(const std::string& name) {
    if (seen_.insert(name).second) names_.push_back(name);
  }
  std::vector<std::string> Take() { return std::move(names_); }

 private:
  std::set<std::string> seen_;
  std::vector<std::string> names_;
};

// Adds the names of the contexts that `item` selects to `selected`.
Error SelectItem(const Config& config, std::string_view item, Selected& selected) {
  if (!IsPattern(item)) {
    auto found = config.contexts.find(std::string(item));
    if (found == config.contexts.end()) {
      return ErrContextDoesNotExist(config, item);
    }
    selected.Add(found->first);
    return Error();
  }
  if (Error err = CheckBrackets(item)) return err;
  const std::string pattern(item);  // fnmatch needs the terminating NUL
  bool matched = false;
  for (const auto& [name, context] : config.contexts) {
    if (fnmatch(pattern.c_str(), name.c_str(), 0) != 0) continue;
    selected.Add(name);
    matched = true;
  }
  if (!matched) {
    UnknownContext payload;
    for (const auto& [name, context] : config.contexts) payload.known.push_back(name);
    return Error::WithPayload(absl::StrFormat("no client context matches %s", Quote(item)),
                              std::move(payload));
  }
  return Error();
}

// The trimmed, non-empty comma-separated items of `value`.
std::vector<std::string_view> Items(std::string_view value) {
  std::vector<std::string_view> items;
  for (std::string_view rest = value; !rest.empty();) {
    size_t comma = std::min(rest.find(','), rest.size());
    std::string_view item = TrimSpace(rest.substr(0, comma));
    rest.remove_prefix(std::min(comma + 1, rest.size()));
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

}  // namespace

bool ListsNoContext(std::string_view value) {
  return !TrimSpace(value).empty() && Items(value).empty();
}

Expected<std::vector<std::string>> SelectContextsInOrder(const Config& config,
                                                         const std::vector<std::string>& values) {
  Selected selected;
  for (const std::string& value : values) {
    std::string_view whole = TrimSpace(value);
    if (whole.empty()) continue;
    if (auto exact = config.contexts.find(std::string(whole)); exact != config.contexts.end()) {
      selected.Add(exact->first);
      continue;
    }
    for (std::string_view item : Items(whole)) {
      if (Error err = SelectItem(config, item, selected)) return Unexpected(err);
    }
  }
  return selected.Take();
}

Expected<std::vector<std::string>> SelectContexts(const Config& config,
                                                  const std::vector<std::string>& values) {
  Expected<std::vector<std::string>> names = SelectContextsInOrder(config, values);
  if (names) std::ranges::sort(*names);
  return names;
}

}  // namespace nimb::clientconfig
