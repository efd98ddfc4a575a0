// FlagSpec declares one flag of a command: its names, its help line, the
// value it starts from and whether every command of the tree accepts it.
// Command::AddFlag takes one with the variable that the flag sets; the
// variable's type selects how a value is read and shown in help:
//   std::string               any text ("string")
//   bool                      given alone, or as "--name=true|false" (no type)
//   absl::Duration            "1m30s", "-1s", "0" ("duration")
//   uint32_t                  0 to 4294967295 ("uint32")
//   int                       a whole number from `min` to `max` ("int")
//   std::vector<std::string>  repeatable, values accumulate in order
//                             ("strings", split at commas, or "stringArray")
//
// Thread-safety: a plain value.
#ifndef NIMB_COMMANDTREE_FLAG_SPEC_H_
#define NIMB_COMMANDTREE_FLAG_SPEC_H_

#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "absl/time/time.h"

namespace nimb::commandtree {

template <typename T>
struct FlagSpec {
  std::string name;
  char shorthand = 0;  // 0 for none
  std::string help;
  // Stored into the variable when the flag is added; shown in help, but
  // for an empty string and false.
  T default_value = T();
  // A flag of the root that every command accepts before or after its name.
  bool persistent = false;
  // Why a value that parsed is still refused ("must be ..."), or empty to
  // accept it; the refusal is a parse error worded like any other.
  std::function<std::string(const T&)> check = nullptr;
};

// A whole-number flag also bounds its values: anything outside `min` to
// `max` is a parse error.
template <>
struct FlagSpec<int> {
  std::string name;
  char shorthand = 0;
  std::string help;
  int default_value = 0;
  int min = 0;
  int max = 0;
  bool persistent = false;
};

// A list flag starts empty, and each value given adds to it.
template <>
struct FlagSpec<std::vector<std::string>> {
  std::string name;
  char shorthand = 0;
  std::string help;
  // "-e a,b" adds two values; false keeps every value whole, commas and
  // empty values included.
  bool split_at_commas = true;
  bool persistent = false;
  // Why one value given is refused ("must ..."), or empty to accept it.
  std::function<std::string(const std::string&)> check = nullptr;
};

// The variable types a flag can set.
template <typename T>
concept FlagValue =
    std::same_as<T, std::string> || std::same_as<T, bool> || std::same_as<T, absl::Duration> ||
    std::same_as<T, uint32_t> || std::same_as<T, int> || std::same_as<T, std::vector<std::string>>;

}  // namespace nimb::commandtree

#endif  // NIMB_COMMANDTREE_FLAG_SPEC_H_
