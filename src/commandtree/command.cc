#include "src/commandtree/command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <istream>
#include <limits>
#include <optional>
#include <ostream>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "src/base/output.h"
#include "src/base/text.h"
#include "src/commandtree/flag.h"

namespace nimb::commandtree {

namespace {

// A flag value that does not parse; worded like the rest of the tool.
class FlagValueError : public CLI::ParseError {
 public:
  explicit FlagValueError(std::string message)
      : CLI::ParseError("FlagValueError", std::move(message), CLI::ExitCodes::ValidationError) {}
};

std::string CliNames(const Command::Flag& flag) {
  std::string names;
  if (flag.shorthand) names = absl::StrCat("-", std::string(1, flag.shorthand), ",");
  return absl::StrCat(names, "--", flag.name);
}

// Go-style durations: a sign, then one or more decimal numbers each with a
// unit (ns, us, µs, ms, s, m, h), or a bare "0". absl::ParseDuration reads
// this syntax and also "inf", which is not a duration here.
std::optional<absl::Duration> ParseFlagDuration(const std::string& text) {
  std::string lowered = absl::AsciiStrToLower(text);
  if (lowered.find("inf") != std::string::npos) return std::nullopt;
  absl::Duration d;
  if (!absl::ParseDuration(text, &d)) return std::nullopt;
  // A duration is a signed 64-bit count of nanoseconds; Abseil's range is
  // wider.
  if (d > absl::Nanoseconds(std::numeric_limits<int64_t>::max()) ||
      d < absl::Nanoseconds(std::numeric_limits<int64_t>::min())) {
    return std::nullopt;
  }
  return d;
}

// The accumulated list of a comma-separated flag; an empty value adds
// nothing.
void AppendListValue(std::vector<std::string>* target, const std::string& value) {
  if (value.empty()) return;
  for (absl::string_view part : absl::StrSplit(value, ',')) target->emplace_back(part);
}

}  // namespace

Command::Command(std::string use, std::string short_text)
    : Command(nullptr, std::move(use), std::move(short_text)) {}

Command::Command(Command* parent, std::string use, std::string short_text)
    : parent_(parent), use_(std::move(use)), short_(std::move(short_text)) {
  name_ = use_.substr(0, use_.find(' '));
}

Command::~Command() = default;

Command& Command::Root() { return parent_ ? parent_->Root() : *this; }

std::string Command::Path() const {
  return parent_ ? absl::StrCat(parent_->Path(), " ", name_) : name_;
}

Command& Command::AddCommand(std::string use, std::string short_text) {
  children_.push_back(
      std::unique_ptr<Command>(new Command(this, std::move(use), std::move(short_text))));
  return *children_.back();
}

void Command::SetAction(Action action, int exact_args) {
  action_ = std::move(action);
  exact_args_ = exact_args;
}

void Command::AddFlag(std::shared_ptr<Flag> flag, bool persistent) {
  (persistent ? persistent_flags_ : local_flags_).push_back(std::move(flag));
}

namespace {

void Install(CLI::App* app, const Command::Flag& flag) {
  CLI::Option* option = flag.install(app, CliNames(flag));
  option->description(flag.help);
  option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

}  // namespace

void Command::Configure(CLI::App* app) {
  app->set_help_flag();
  app->set_help_all_flag();
  app->allow_extras(true);
  app->fallthrough(false);
  // At most one subcommand per level: a later word that names a sibling is
  // a stray argument, not a second command.
  app->require_subcommand(0, 1);
  help_requested_ = false;
  app->add_flag("-h,--help", help_requested_, "help for " + name_);
  for (const auto& flag : GlobalFlags()) Install(app, *flag);
  for (const auto& flag : local_flags_) Install(app, *flag);
}

// Only the commands on the line get an app: CLI11 apps with their options
// for the whole tree cost more to build than a short command takes to run.
std::vector<CLI::App*> Command::BuildParser(const std::vector<Command*>& chain,
                                            std::unique_ptr<CLI::App>& owner) {
  std::vector<CLI::App*> apps;
  for (Command* command : chain) {
    CLI::App* app;
    if (apps.empty()) {
      owner = std::make_unique<CLI::App>(command->short_, command->name_);
      app = owner.get();
    } else {
      app = apps.back()->add_subcommand(command->name_, command->short_);
    }
    command->Configure(app);
    apps.push_back(app);
  }
  return apps;
}

namespace {

std::shared_ptr<Command::Flag> NewFlag(std::string name, char shorthand, std::string type,
                                       std::string help) {
  auto flag = std::make_shared<Command::Flag>();
  flag->name = std::move(name);
  flag->shorthand = shorthand;
  flag->type = std::move(type);
  flag->help = std::move(help);
  return flag;
}

// A flag with a value: every occurrence is handed to `set` as it is
// parsed, so that values accumulate in command-line order across the
// command levels.
void SetValueHandler(Command::Flag& flag, std::function<void(const std::string&)> set) {
  flag.set = set;
  flag.install = [set = std::move(set)](CLI::App* app, const std::string& names) {
    return app->add_option_function<std::string>(names, set)->trigger_on_parse();
  };
}

std::shared_ptr<Command::Flag> StringFlag(std::string name, char shorthand, std::string* target,
                                          std::string default_value, std::string help) {
  auto flag = NewFlag(std::move(name), shorthand, "string", std::move(help));
  if (!default_value.empty()) flag->default_text = Quote(default_value);
  *target = std::move(default_value);
  SetValueHandler(*flag, [target](const std::string& v) { *target = v; });
  return flag;
}

std::shared_ptr<Command::Flag> BoolFlag(std::string name, char shorthand, bool* target,
                                        bool default_value, std::string help) {
  auto flag = NewFlag(std::move(name), shorthand, "", std::move(help));
  if (default_value) flag->default_text = "true";
  *target = default_value;
  flag->install = [target](CLI::App* app, const std::string& names) {
    return app->add_flag(names, *target);
  };
  return flag;
}

std::shared_ptr<Command::Flag> ListFlag(std::string name, char shorthand,
                                        std::vector<std::string>* target, std::string help) {
  auto flag = NewFlag(std::move(name), shorthand, "strings", std::move(help));
  target->clear();
  SetValueHandler(*flag, [target](const std::string& v) { AppendListValue(target, v); });
  return flag;
}

std::shared_ptr<Command::Flag> DurationFlag(std::string name, char shorthand,
                                            absl::Duration* target, absl::Duration default_value,
                                            std::string help) {
  auto flag = NewFlag(name, shorthand, "duration", std::move(help));
  flag->default_text = absl::FormatDuration(default_value);
  *target = default_value;
  SetValueHandler(*flag, [target, name](const std::string& v) {
    std::optional<absl::Duration> d = ParseFlagDuration(v);
    if (!d) {
      throw FlagValueError(absl::StrCat("invalid argument ", Quote(v), " for \"--", name,
                                        "\" flag: invalid duration ", Quote(v)));
    }
    *target = *d;
  });
  return flag;
}

}  // namespace

void Command::AddStringFlag(std::string name, char shorthand, std::string* target,
                            std::string default_value, std::string help) {
  AddFlag(StringFlag(std::move(name), shorthand, target, std::move(default_value), std::move(help)),
          false);
}

void Command::AddBoolFlag(std::string name, char shorthand, bool* target, bool default_value,
                          std::string help) {
  AddFlag(BoolFlag(std::move(name), shorthand, target, default_value, std::move(help)), false);
}

void Command::AddListFlag(std::string name, char shorthand, std::vector<std::string>* target,
                          std::string help) {
  AddFlag(ListFlag(std::move(name), shorthand, target, std::move(help)), false);
}

void Command::AddDurationFlag(std::string name, char shorthand, absl::Duration* target,
                              absl::Duration default_value, std::string help) {
  AddFlag(DurationFlag(std::move(name), shorthand, target, default_value, std::move(help)), false);
}

void Command::AddUint32Flag(std::string name, char shorthand, uint32_t* target,
                            uint32_t default_value, std::string help) {
  auto flag = NewFlag(name, shorthand, "uint32", std::move(help));
  flag->default_text = absl::StrCat(default_value);
  *target = default_value;
  SetValueHandler(*flag, [target, name](const std::string& v) {
    uint64_t parsed = 0;
    bool digits = !v.empty() && std::all_of(v.begin(), v.end(), absl::ascii_isdigit);
    if (!digits || !absl::SimpleAtoi(v, &parsed) || parsed > UINT32_MAX) {
      throw FlagValueError(absl::StrCat("invalid argument ", Quote(v), " for \"--", name,
                                        "\" flag: must be an unsigned 32-bit integer"));
    }
    *target = static_cast<uint32_t>(parsed);
  });
  AddFlag(std::move(flag), false);
}

void Command::AddIntFlag(std::string name, char shorthand, int* target, int default_value, int min,
                         int max, std::string help) {
  auto flag = NewFlag(name, shorthand, "int", std::move(help));
  flag->default_text = absl::StrCat(default_value);
  *target = default_value;
  SetValueHandler(*flag, [target, name, min, max](const std::string& v) {
    int parsed = 0;
    bool digits = !v.empty() && std::all_of(v.begin(), v.end(), absl::ascii_isdigit);
    if (!digits || !absl::SimpleAtoi(v, &parsed) || parsed < min || parsed > max) {
      throw FlagValueError(absl::StrCat("invalid argument ", Quote(v), " for \"--", name,
                                        "\" flag: must be a whole number from ", min, " to ", max));
    }
    *target = parsed;
  });
  AddFlag(std::move(flag), false);
}

void Command::AddPersistentStringFlag(std::string name, char shorthand, std::string* target,
                                      std::string default_value, std::string help) {
  AddFlag(StringFlag(std::move(name), shorthand, target, std::move(default_value), std::move(help)),
          true);
}

void Command::AddPersistentBoolFlag(std::string name, char shorthand, bool* target,
                                    bool default_value, std::string help) {
  AddFlag(BoolFlag(std::move(name), shorthand, target, default_value, std::move(help)), true);
}

void Command::AddPersistentListFlag(std::string name, char shorthand,
                                    std::vector<std::string>* target, std::string help) {
  AddFlag(ListFlag(std::move(name), shorthand, target, std::move(help)), true);
}

void Command::AddPersistentDurationFlag(std::string name, char shorthand, absl::Duration* target,
                                        absl::Duration default_value, std::string help) {
  AddFlag(DurationFlag(std::move(name), shorthand, target, default_value, std::move(help)), true);
}

void Command::MarkRequired(const std::string& name) { required_.push_back(name); }

void Command::CompleteFlag(const std::string& name, Completion completion) {
  for (auto* flags : {&local_flags_, &persistent_flags_}) {
    for (auto& flag : *flags) {
      if (flag->name == name) flag->completion = std::move(completion);
    }
  }
}

void Command::CompleteArgs(Completion completion) { args_completion_ = std::move(completion); }

Completion Completion::Words(std::vector<std::string> words) {
  return Computed([words = std::move(words)] { return words; });
}

Completion Completion::Computed(std::function<std::vector<std::string>()> words) {
  return Completion{Kind::kWords, std::move(words)};
}

Completion Completion::Files() { return Completion{Kind::kFiles, nullptr}; }

Completion Completion::Directories() { return Completion{Kind::kDirectories, nullptr}; }

const std::vector<std::shared_ptr<Command::Flag>>& Command::GlobalFlags() const {
  return parent_ ? parent_->GlobalFlags() : persistent_flags_;
}

const Command::Flag* Command::FindFlagWhere(const std::function<bool(const Flag&)>& matches) const {
  for (const auto* flags : {&local_flags_, &GlobalFlags()}) {
    for (const auto& flag : *flags) {
      if (matches(*flag)) return flag.get();
    }
  }
  return nullptr;
}

const Command::Flag* Command::FlagOf(const std::string& arg) const {
  const bool long_form = arg.starts_with("--");
  const std::string name = long_form ? arg.substr(2, arg.find('=') - 2) : "";
  return FindFlagWhere(
      [&](const Flag& f) { return long_form ? f.name == name : f.shorthand == arg[1]; });
}

Command* Command::Find(const std::string& name) {
  for (auto& child : children_) {
    if (child->name_ == name) return child.get();
  }
  return nullptr;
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

// "--name=value" for a boolean flag, with the value spelled as CLI11 reads
// it.
Expected<std::string> BoolFlagArgument(const Command::Flag& flag, std::string_view value) {
  std::optional<bool> parsed = ParseBoolValue(value);
  if (!parsed) {
    return Unexpected(Error::New(absl::StrCat("invalid argument ", Quote(value), " for \"--",
                                              flag.name, "\" flag: invalid value")));
  }
  return absl::StrCat("--", flag.name, *parsed ? "=true" : "=false");
}

}  // namespace

bool LooksLikeFlag(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

bool TakesValue(const Command::Flag& flag) { return !flag.type.empty(); }

std::optional<std::string_view> InlineValue(const Command::Flag& flag, std::string_view arg) {
  const bool long_form = arg.starts_with("--");
  const size_t equals = arg.find('=');
  if (long_form && equals != std::string::npos) return arg.substr(equals + 1);
  if (!long_form && equals == 2) return arg.substr(3);
  if (!long_form && equals != 2 && arg.size() > 2 && TakesValue(flag)) return arg.substr(2);
  return std::nullopt;
}

namespace {

// The flag that a CLI11 message starts with ("--timeout: ...").
std::string FlagNameOf(const std::string& message) {
  return message.substr(0, message.find_first_of(": "));
}

Error UnknownFlag(const std::string& arg) {
  if (arg.starts_with("--")) {
    return Error::New("unknown flag: " + arg.substr(0, arg.find('=')));
  }
  return Error::New(absl::StrCat("unknown shorthand flag: '", arg.substr(1, 1), "' in ", arg));
}

}  // namespace

// Rewrites what CLI11 reads differently from the usual flag syntax, walking
// the command words to know which flags apply where: the empty value of
// "--flag=" (CLI11 drops it), "-x=value" (CLI11 keeps the "="), values of
// boolean flags (CLI11 also takes yes/no/on/off) and "--", after which every
// word is a positional argument.
Expected<Command::PreparedArgs> Command::Prepare(const std::vector<std::string>& args) {
  PreparedArgs prepared;
  Command* current = this;
  prepared.chain.push_back(current);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      prepared.after_dashes.assign(args.begin() + i + 1, args.end());
      break;
    }
    if (!LooksLikeFlag(arg)) {
      if (Command* child = current->Find(arg)) {
        current = child;
        prepared.chain.push_back(current);
      }
      prepared.parsed.push_back(arg);
      continue;
    }
    const Flag* flag = current->FlagOf(arg);
    if (flag == nullptr) {  // CLI11 reports it, or it is the help flag
      prepared.parsed.push_back(arg);
      continue;
    }
    std::optional<std::string_view> value = InlineValue(*flag, arg);
    if (!TakesValue(*flag)) {
      if (!value) {
        prepared.parsed.push_back(arg);
        continue;
      }
      Expected<std::string> rewritten = BoolFlagArgument(*flag, *value);
      if (!rewritten) return Unexpected(rewritten.error());
      prepared.parsed.push_back(*std::move(rewritten));
      continue;
    }
    if (!value && i + 1 == args.size()) {  // CLI11 reports the missing value
      prepared.parsed.push_back(arg);
      continue;
    }
    if (!value) value = args[++i];
    // One word, so that CLI11 never takes a value such as "-" or "-1s" for
    // a flag; an empty value stays a word of its own, as CLI11 drops it
    // after "=".
    if (value->empty()) {
      prepared.parsed.push_back("--" + flag->name);
      prepared.parsed.emplace_back();
    } else {
      prepared.parsed.push_back(absl::StrCat("--", flag->name, "=", std::string(*value)));
    }
  }
  return prepared;
}

Error Command::Execute(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                       std::ostream& err) {
  AddBuiltinCommands();
  // The shells' completion scripts ask through this hidden command; it is
  // no node of the tree, so neither help nor completion shows it.
  if (parent_ == nullptr && !args.empty() && args[0] == kCompleteCommand) {
    return WriteTo(out, Complete(std::vector<std::string>(args.begin() + 1, args.end())));
  }
  Expected<PreparedArgs> prepared = Prepare(args);
  if (!prepared) return prepared.error();
  std::unique_ptr<CLI::App> parser;
  std::vector<CLI::App*> apps = BuildParser(prepared->chain, parser);
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(prepared->parsed.rbegin(), prepared->parsed.rend());
  try {
    parser->parse(reversed);
  } catch (const CLI::ArgumentMismatch& e) {
    return Error::New(absl::StrCat("flag needs an argument: ", FlagNameOf(e.what())));
  } catch (const CLI::ConversionError& e) {
    // "Could not convert: --flag = value"
    std::string text = e.what();
    size_t equals = text.find(" = ");
    std::string value = equals == std::string::npos ? "" : text.substr(equals + 3);
    return Error::New(absl::StrCat("invalid argument ", Quote(value), " for ",
                                   Quote(FlagNameOf(text.substr(text.find(':') + 2))),
                                   " flag: invalid value"));
  } catch (const CLI::ParseError& e) {
    return Error::New(e.what());
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }

  // The selected command and the levels that lead to it.
  size_t depth = 1;
  while (depth < apps.size() && apps[depth]->parsed() > 0) ++depth;
  const std::vector<Command*> levels(prepared->chain.begin(), prepared->chain.begin() + depth);
  Command* selected = levels.back();

  for (size_t i = 0; i < depth; ++i) {
    for (const std::string& arg : apps[i]->remaining()) {
      if (LooksLikeFlag(arg)) return UnknownFlag(arg);
    }
  }
  for (Command* level : levels) {
    if (level->help_requested_) return WriteTo(out, selected->Help());
  }
  for (size_t i = 0; i + 1 < depth; ++i) {
    std::vector<std::string> extras = apps[i]->remaining();
    if (!extras.empty()) {
      return Error::New(
          absl::StrCat("unknown command ", Quote(extras[0]), " for ", Quote(levels[i]->Path())));
    }
  }
  std::vector<std::string> positional = apps[depth - 1]->remaining();
  // A command without an action shows its help whatever follows "--".
  if (selected->action_) {
    positional.insert(positional.end(), prepared->after_dashes.begin(),
                      prepared->after_dashes.end());
  }
  return selected->Run(*apps[depth - 1], positional, in, out, err);
}

Error Command::Run(const CLI::App& app, const std::vector<std::string>& args, std::istream& in,
                   std::ostream& out, std::ostream& err) {
  if (!action_ && !args.empty() && !children_.empty()) {
    return Error::New(absl::StrCat("unknown command ", Quote(args[0]), " for ", Quote(Path())));
  }
  if (!action_) return WriteTo(out, Help());
  if (exact_args_ == 0 && !args.empty()) {
    return Error::New(absl::StrCat("unknown command ", Quote(args[0]), " for ", Quote(Path())));
  }
  if (exact_args_ > 0 && static_cast<int>(args.size()) != exact_args_) {
    return Error::New(absl::StrCat("accepts ", exact_args_, " arg(s), received ", args.size()));
  }
  std::vector<std::string> missing;
  for (const std::string& name : required_) {
    if (app.count("--" + name) == 0) missing.push_back(name);
  }
  if (!missing.empty()) {
    std::sort(missing.begin(), missing.end());
    return Error::New(
        absl::StrCat("required flag(s) \"", absl::StrJoin(missing, "\", \""), "\" not set"));
  }
  CommandEnv env{Root().ctx_, in, out, err, args, Root().err_is_terminal_};
  try {
    return action_(env);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

namespace {

// Flag lines as the help of such tools lays them out: the spelled flag and
// its value type, then the help text in a column three blanks after the
// longest of them.
std::string FlagUsages(const std::vector<std::shared_ptr<Command::Flag>>& flags) {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const auto& flag : flags) {
    std::string left = flag->shorthand
                           ? absl::StrCat("  -", std::string(1, flag->shorthand), ", --")
                           : std::string("      --");
    absl::StrAppend(&left, flag->name);
    if (!flag->type.empty()) absl::StrAppend(&left, " ", flag->type);
    std::string right = flag->help;
    if (!flag->default_text.empty()) absl::StrAppend(&right, " (default ", flag->default_text, ")");
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
    return a.first.substr(a.first.find("--")) < b.first.substr(b.first.find("--"));
  });
  std::string text;
  for (const auto& [left, right] : lines) {
    absl::StrAppend(&text, left, std::string(width - left.size() + 3, ' '), right, "\n");
  }
  return text;
}

}  // namespace

std::string Command::Help() const {
  std::string text = absl::StrCat(short_, "\n\nUsage:\n");
  std::string parent_path = parent_ ? parent_->Path() + " " : "";
  if (action_) absl::StrAppend(&text, "  ", parent_path, use_, " [flags]\n");
  if (!children_.empty()) absl::StrAppend(&text, "  ", Path(), " [command]\n");

  if (!children_.empty()) {
    std::vector<const Command*> sorted;
    size_t width = 11;
    for (const auto& child : children_) {
      sorted.push_back(child.get());
      width = std::max(width, child->name_.size());
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const Command* a, const Command* b) { return a->name_ < b->name_; });
    absl::StrAppend(&text, "\nAvailable Commands:\n");
    for (const Command* child : sorted) {
      absl::StrAppend(&text, "  ", child->name_, std::string(width - child->name_.size() + 1, ' '),
                      child->short_, "\n");
    }
  }

  auto help_flag = std::make_shared<Flag>();
  help_flag->name = "help";
  help_flag->shorthand = 'h';
  help_flag->help = "help for " + name_;
  std::vector<std::shared_ptr<Flag>> local = local_flags_;
  if (parent_ == nullptr) {
    local.insert(local.end(), persistent_flags_.begin(), persistent_flags_.end());
  }
  local.push_back(help_flag);
  absl::StrAppend(&text, "\nFlags:\n", FlagUsages(local));
  if (parent_ != nullptr && !GlobalFlags().empty()) {
    absl::StrAppend(&text, "\nGlobal Flags:\n", FlagUsages(GlobalFlags()));
  }
  if (!children_.empty()) {
    absl::StrAppend(&text, "\nUse \"", Path(),
                    " [command] --help\" for more information about a command.\n");
  }
  return text;
}

void Command::AddBuiltinCommands() {
  if (parent_ != nullptr || builtins_added_) return;
  builtins_added_ = true;
  Command& help = AddCommand("help [command]", "Help about any command");
  help.SetAction(
      [this](const CommandEnv& env) {
        Command* target = this;
        for (const std::string& word : env.args) {
          Command* next = target->Find(word);
          if (next == nullptr) {
            return WriteTo(env.out,
                           absl::StrCat("Unknown help topic ", Quote(absl::StrJoin(env.args, " ")),
                                        "\n", Help()));
          }
          target = next;
        }
        return WriteTo(env.out, target->Help());
      },
      -1);
  Command& completion =
      AddCommand("completion", "Generate the autocompletion script for the specified shell");
  for (const char* shell : {"bash", "fish", "zsh"}) {
    Command& script = completion.AddCommand(
        shell, absl::StrCat("Generate the autocompletion script for ", shell));
    script.SetAction(
        [this, shell](const CommandEnv& env) { return WriteTo(env.out, CompletionScript(shell)); });
  }
}

}  // namespace nimb::commandtree
