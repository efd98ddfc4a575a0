// FlagSpec declares one flag of a command: its names, its help line, the
// value it starts from and whether every command of the tree accepts it.
// Command::AddFlag takes one with the variable that the flag sets; the
// variable's type selects how a value is read and shown in help:
//   std::string               any text ("string"), or one of a list of words
//   bool                      given alone, or as "--name=true|false" (no type)
//   absl::Duration            "1m30s", "-1s", "0" ("duration"); where the
//                             spec allows it also days: "30d", "1d12h"
//   uint32_t                  0 to 4294967295 ("uint32")
//   int                       a whole number from `min` to `max` ("int")
//   std::vector<std::string>  repeatable, values accumulate in order
//                             ("strings", split at commas, or "stringArray")
//
// A value is checked at one of two points. `check` runs as each value is
// read, and its refusal is a parse error like any other. `final_check` (and
// a choice) of a local flag runs on the value the line ends with, once the
// line has proven well formed (help, unknown flags and commands, the number
// of arguments and the required flags come first), just before the
// command's action and in the order of its checks (see Command::AddCheck):
// a later value of the flag replaces a refused one, and the refusal is
// reported where a command's own checks report theirs.
//
// Thread-safety: a plain value.
#ifndef NIMB_COMMANDTREE_FLAG_SPEC_H_
#define NIMB_COMMANDTREE_FLAG_SPEC_H_

#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "src/base/error.h"

namespace nimb::commandtree {

// `invalid argument "VALUE" for "--FLAG" flag: WHY`: how every refused flag
// value is reported.
Error ErrInvalidArgument(std::string_view flag, std::string_view value, std::string_view why);

// "a", "a or b", "a, b or c": the words a choice offers, as its refusal and
// help list them.
std::string Alternatives(const std::vector<std::string>& words);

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
  // The refusal of the value the line ends with, or no error to accept it.
  std::function<Error(const T&)> final_check = nullptr;
  // Shown after the default in help, for a bound the value is checked
  // against: "at most 10000 lines". The help text itself stays as it is.
  std::string limit = {};
};

// A text flag may be a choice: only the listed words are accepted, and
// completion offers them.
template <>
struct FlagSpec<std::string> {
  std::string name;
  char shorthand = 0;
  std::string help;
  std::string default_value = {};
  bool persistent = false;
  std::function<std::string(const std::string&)> check = nullptr;
  // The words of a choice, in the order its refusal names them; empty for
  // any text.
  std::vector<std::string> choices = {};
  // What the refusal of another word calls the value:
  // `invalid output format "xml": must be table, json or yaml`; empty for
  // `invalid argument "xml" for "--output" flag: must be table, json or yaml`.
  std::string choice_noun = {};
};

// A duration flag may also take days, for spans such as certificate
// lifetimes that people count in days: "30d", "1d12h" (a day is 24 hours,
// and days come first); its default is then shown in days too.
template <>
struct FlagSpec<absl::Duration> {
  std::string name;
  char shorthand = 0;
  std::string help;
  absl::Duration default_value = absl::ZeroDuration();
  bool persistent = false;
  std::function<std::string(const absl::Duration&)> check = nullptr;
  std::function<Error(const absl::Duration&)> final_check = nullptr;
  bool days = false;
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
