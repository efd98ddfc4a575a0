// Flags declared by FlagSpec: how each variable type reads a value given on
// the command line, and how it shows in help.
#include "src/commandtree/flag.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <limits>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "src/base/text.h"

namespace nimb::commandtree {
namespace {

// A flag value that does not parse; worded like the rest of the tool.
class FlagValueError : public CLI::ParseError {
 public:
  explicit FlagValueError(std::string message)
      : CLI::ParseError("FlagValueError", std::move(message), CLI::ExitCodes::ValidationError) {}
};

[[noreturn]] void Refuse(const std::string& name, const std::string& value,
                         const std::string& why) {
  throw FlagValueError(ErrInvalidArgument(name, value, why).message());
}

// A duration is a signed 64-bit count of nanoseconds; Abseil's range is
// wider.
std::optional<absl::Duration> InNanosecondRange(absl::Duration d) {
  if (d > absl::Nanoseconds(std::numeric_limits<int64_t>::max()) ||
      d < absl::Nanoseconds(std::numeric_limits<int64_t>::min())) {
    return std::nullopt;
  }
  return d;
}

// Go-style durations: a sign, then one or more decimal numbers each with a
// unit (ns, us, µs, ms, s, m, h), or a bare "0". absl::ParseDuration reads
// this syntax and also "inf", which is not a duration here.
std::optional<absl::Duration> ParseFlagDuration(const std::string& text) {
  std::string lowered = absl::AsciiStrToLower(text);
  if (lowered.find("inf") != std::string::npos) return std::nullopt;
  absl::Duration d;
  if (!absl::ParseDuration(text, &d)) return std::nullopt;
  return InNanosecondRange(d);
}

// As above, with a count of days in front: "30d", "1.5d", "-1d12h".
std::optional<absl::Duration> ParseFlagDurationWithDays(const std::string& text) {
  const size_t unit = text.find('d');
  if (unit == std::string::npos) return ParseFlagDuration(text);
  const bool negative = text.starts_with('-');
  const size_t start = negative || text.starts_with('+') ? 1 : 0;
  const std::string count = text.substr(start, unit - start);
  const std::string rest = text.substr(unit + 1);
  const bool plain_count = !count.empty() && std::all_of(count.begin(), count.end(), [](char c) {
    return absl::ascii_isdigit(c) || c == '.';
  });
  if (!plain_count || rest.starts_with('-') || rest.starts_with('+')) return std::nullopt;
  std::optional<absl::Duration> days = ParseFlagDuration(count + "h");
  std::optional<absl::Duration> more =
      rest.empty() ? std::optional(absl::ZeroDuration()) : ParseFlagDuration(rest);
  if (!days || !more) return std::nullopt;
  const absl::Duration total = *days * 24 + *more;
  return InNanosecondRange(negative ? -total : total);
}

bool AllDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), absl::ascii_isdigit);
}

// Per variable type: the type shown in help, the default as help shows it,
// and how one value given on the line is stored.
std::string TypeName(const FlagSpec<std::string>&) { return "string"; }
std::string TypeName(const FlagSpec<bool>&) { return ""; }
std::string TypeName(const FlagSpec<absl::Duration>&) { return "duration"; }
std::string TypeName(const FlagSpec<uint32_t>&) { return "uint32"; }
std::string TypeName(const FlagSpec<int>&) { return "int"; }
std::string TypeName(const FlagSpec<std::vector<std::string>>& spec) {
  return spec.split_at_commas ? "strings" : "stringArray";
}

std::string DefaultText(const FlagSpec<std::string>& spec) {
  return spec.default_value.empty() ? "" : Quote(spec.default_value);
}
std::string DefaultText(const FlagSpec<bool>& spec) { return spec.default_value ? "true" : ""; }
std::string DefaultText(const FlagSpec<absl::Duration>& spec) {
  return spec.days ? DaysDurationText(spec.default_value)
                   : absl::FormatDuration(spec.default_value);
}
std::string DefaultText(const FlagSpec<uint32_t>& spec) { return absl::StrCat(spec.default_value); }
std::string DefaultText(const FlagSpec<int>& spec) { return absl::StrCat(spec.default_value); }
std::string DefaultText(const FlagSpec<std::vector<std::string>>&) { return ""; }

template <typename T>
void SetDefault(const FlagSpec<T>& spec, T* target) {
  *target = spec.default_value;
}
void SetDefault(const FlagSpec<std::vector<std::string>>&, std::vector<std::string>* target) {
  target->clear();
}

void Store(const FlagSpec<std::string>&, const std::string& value, std::string* target) {
  *target = value;
}

void Store(const FlagSpec<absl::Duration>& spec, const std::string& value, absl::Duration* target) {
  std::optional<absl::Duration> d =
      spec.days ? ParseFlagDurationWithDays(value) : ParseFlagDuration(value);
  if (!d) Refuse(spec.name, value, absl::StrCat("invalid duration ", Quote(value)));
  *target = *d;
}

void Store(const FlagSpec<uint32_t>& spec, const std::string& value, uint32_t* target) {
  uint64_t parsed = 0;
  if (!AllDigits(value) || !absl::SimpleAtoi(value, &parsed) || parsed > UINT32_MAX) {
    Refuse(spec.name, value, "must be an unsigned 32-bit integer");
  }
  *target = static_cast<uint32_t>(parsed);
}

void Store(const FlagSpec<int>& spec, const std::string& value, int* target) {
  int parsed = 0;
  if (!AllDigits(value) || !absl::SimpleAtoi(value, &parsed) || parsed < spec.min ||
      parsed > spec.max) {
    Refuse(spec.name, value,
           absl::StrCat("must be a whole number from ", spec.min, " to ", spec.max));
  }
  *target = parsed;
}

// Values accumulate in command-line order; with commas split, an empty
// value adds nothing.
void Store(const FlagSpec<std::vector<std::string>>& spec, const std::string& value,
           std::vector<std::string>* target) {
  if (!spec.split_at_commas) {
    target->push_back(value);
  } else if (!value.empty()) {
    for (absl::string_view part : absl::StrSplit(value, ',')) target->emplace_back(part);
  }
}

// Refuses a value that parsed but that the flag's own check turns down.
template <typename T>
void CheckValue(const FlagSpec<T>& spec, const std::string& value, const T& stored) {
  if constexpr (requires { spec.check; }) {
    if (!spec.check) return;
    if (std::string why = spec.check(stored); !why.empty()) Refuse(spec.name, value, why);
  }
}

// A list flag checks each value as given, not the list so far.
void CheckValue(const FlagSpec<std::vector<std::string>>& spec, const std::string& value,
                const std::vector<std::string>&) {
  if (!spec.check) return;
  if (std::string why = spec.check(value); !why.empty()) Refuse(spec.name, value, why);
}

// The refusal of a word that is not one of the choice's.
Error CheckChoice(const FlagSpec<std::string>& spec, const std::string& value) {
  if (std::find(spec.choices.begin(), spec.choices.end(), value) != spec.choices.end()) {
    return Error();
  }
  const std::string why = "must be " + Alternatives(spec.choices);
  if (spec.choice_noun.empty()) return ErrInvalidArgument(spec.name, value, why);
  return Error::New(absl::StrCat("invalid ", spec.choice_noun, " ", Quote(value), ": ", why));
}

// The check that the command runs on the flag's final value, if any.
template <typename T>
Command::Check FinalCheck(const FlagSpec<T>& spec, const T* target) {
  if constexpr (requires { spec.final_check; }) {
    if (spec.final_check) {
      return [check = spec.final_check, target](const CommandEnv&) { return check(*target); };
    }
  }
  return nullptr;
}

Command::Check FinalCheck(const FlagSpec<std::string>& spec, const std::string* target) {
  if (spec.choices.empty()) return nullptr;
  return [spec, target](const CommandEnv&) { return CheckChoice(spec, *target); };
}

}  // namespace

Error ErrInvalidArgument(std::string_view flag, std::string_view value, std::string_view why) {
  return Error::New(absl::StrCat("invalid argument ", Quote(value), " for \"--",
                                 absl::string_view(flag.data(), flag.size()),
                                 "\" flag: ", absl::string_view(why.data(), why.size())));
}

std::string Alternatives(const std::vector<std::string>& words) {
  if (words.size() < 2) return absl::StrJoin(words, "");
  return absl::StrCat(absl::StrJoin(words.begin(), words.end() - 1, ", "), " or ", words.back());
}

template <FlagValue T>
void Command::AddFlag(T* target, FlagSpec<T> spec) {
  auto flag = std::make_shared<Flag>();
  flag->name = spec.name;
  flag->shorthand = spec.shorthand;
  flag->type = TypeName(spec);
  flag->help = spec.help;
  flag->default_text = DefaultText(spec);
  if constexpr (requires { spec.limit; }) flag->limit = spec.limit;
  SetDefault(spec, target);
  if constexpr (std::same_as<T, bool>) {
    flag->install = [target](CLI::App* app, const std::string& names) {
      return app->add_flag(names, *target);
    };
  } else {
    // Every occurrence is handed to `set` as it is parsed, so that values
    // accumulate in command-line order across the command levels.
    flag->set = [target, spec](const std::string& value) {
      Store(spec, value, target);
      CheckValue(spec, value, *target);
    };
    flag->install = [set = flag->set](CLI::App* app, const std::string& names) {
      return app->add_option_function<std::string>(names, set)->trigger_on_parse();
    };
  }
  if (Check check = FinalCheck(spec, target)) {
    if constexpr (std::same_as<T, std::string>) flag->completion = Completion::Words(spec.choices);
    checks_.push_back({spec.name, std::move(check)});
  }
  (spec.persistent ? persistent_flags_ : local_flags_).push_back(std::move(flag));
}

template void Command::AddFlag(std::string*, FlagSpec<std::string>);
template void Command::AddFlag(bool*, FlagSpec<bool>);
template void Command::AddFlag(absl::Duration*, FlagSpec<absl::Duration>);
template void Command::AddFlag(uint32_t*, FlagSpec<uint32_t>);
template void Command::AddFlag(int*, FlagSpec<int>);
template void Command::AddFlag(std::vector<std::string>*, FlagSpec<std::vector<std::string>>);

bool LooksLikeFlag(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

bool TakesValue(const Command::Flag& flag) { return !flag.type.empty(); }

bool SplitsAtCommas(const Command::Flag& flag) {
  return flag.type == "strings" || flag.completion.after_commas;
}

std::optional<std::string_view> InlineValue(const Command::Flag& flag, std::string_view arg) {
  const bool long_form = arg.starts_with("--");
  const size_t equals = arg.find('=');
  if (long_form && equals != std::string::npos) return arg.substr(equals + 1);
  if (!long_form && equals == 2) return arg.substr(3);
  if (!long_form && equals != 2 && arg.size() > 2 && TakesValue(flag)) return arg.substr(2);
  return std::nullopt;
}

namespace {

// The values a boolean flag accepts after "=".
std::optional<bool> ParseBoolValue(std::string_view value) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (value == no) return false;
  }
  return std::nullopt;
}

}  // namespace

Expected<std::string> BoolFlagArgument(const Command::Flag& flag, std::string_view value) {
  std::optional<bool> parsed = ParseBoolValue(value);
  if (!parsed) return Unexpected(ErrInvalidArgument(flag.name, value, "invalid value"));
  return absl::StrCat("--", flag.name, *parsed ? "=true" : "=false");
}

}  // namespace nimb::commandtree
