/*
 * Runs a command line against a tree of commands, leaving the flag parsing itself to CLI11.
 * Execute adds the built-in commands, has Prepare sort the words into a chain of commands and a
 * rewritten argument list, builds CLI11 apps for that chain and parses. Leftover words and CLI11
 * exceptions become errors here, and Run then checks arguments and required flags before it calls
 * the action. Subcommands may be filled in lazily, on their first lookup through Find. The root
 * holds what the levels share: the global flags, the context and the terminal state.
 */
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
#include "src/commandtree/walker.h"

namespace nimb::commandtree {

namespace {

// Spells a flag the way CLI11 declares options: "timeout" with shorthand 't' becomes
// "-t,--timeout", and a zero shorthand leaves "--timeout" alone.
std::string CliNames(const Command::Flag& flag) {
  std::string names;
  if (flag.shorthand) names = absl::StrCat("-", std::string(1, flag.shorthand), ",");
  return absl::StrCat(names, "--", flag.name);
}

}  // namespace

Command::Command(std::string use, std::string short_text)
    : Command(nullptr, std::move(use), std::move(short_text)) {}

Command::Command(Command* parent, std::string use, std::string short_text)
    : parent_(parent), use_(std::move(use)), short_(std::move(short_text)) {
  // The name is the first word of the usage text, "help" for "help [command]". Without a blank,
  // find gives npos and the whole text is the name.
  name_ = use_.substr(0, use_.find(' '));
}

Command::~Command() = default;

Command& Command::Root() { return parent_ ? parent_->Root() : *this; }

std::string Command::Path() const {
  return parent_ ? absl::StrCat(parent_->Path(), " ", name_) : name_;
}

Command& Command::AddCommand(std::string use, std::string short_text) {
  // Each child is held by its own pointer, so the reference returned here stays valid when more
  // children are added.
  children_.push_back(
      std::unique_ptr<Command>(new Command(this, std::move(use), std::move(short_text))));
  return *children_.back();
}

// Only stores the function that fills the new command in; Find runs it when the command is first
// looked up, so branches that are not used cost next to nothing.
void Command::AddCommand(std::string use, std::string short_text,
                         std::function<void(Command&)> populate) {
  AddCommand(std::move(use), std::move(short_text)).populate_ = std::move(populate);
}

// The function is taken out and the member cleared before the call, so it runs at most once, even
// if filling in the command leads back here. The explicit null matters because a moved-from
// std::function has no specified state.
void Command::Populate() {
  if (!populate_) return;
  std::function<void(Command&)> populate = std::move(populate_);
  populate_ = nullptr;
  populate(*this);
}

// An exact_args of 0 refuses every argument, a positive number demands exactly that many, and a
// negative one accepts any number.
void Command::SetAction(Action action, int exact_args) {
  action_ = std::move(action);
  exact_args_ = exact_args;
}

namespace {

void Install(CLI::App* app, const Command::Flag& flag) {
  CLI::Option* option = flag.install(app, CliNames(flag));
  option->description(flag.help);
  // A flag given several times takes its last value instead of failing.
  option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

}  // namespace

void Command::Configure(CLI::App* app) {
  // CLI11's own help flags go first: they would clash with the "-h,--help" added below, and they
  // would end the parse with an exception. Here help is a plain bool that Execute looks at once
  // the whole line is parsed.
  app->set_help_flag();
  app->set_help_all_flag();
  // Words CLI11 cannot place are kept in remaining() instead of raising an error, and Execute
  // words the errors for them itself.
  app->allow_extras(true);
  app->fallthrough(false);
  // At most one subcommand per level: a later word that names a sibling is
  // a stray argument, not a second command.
  app->require_subcommand(0, 1);
  // The command outlives a single parse, so an earlier request for help must not carry over.
  help_requested_ = false;
  app->add_flag("-h,--help", help_requested_, "help for " + name_);
  // The global flags are installed at each level of the chain, which lets them stand before or
  // after a command word.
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
      // A subcommand's app belongs to its parent app, so the pointers in apps stay valid only as
      // long as owner does.
      app = apps.back()->add_subcommand(command->name_, command->short_);
    }
    command->Configure(app);
    apps.push_back(app);
  }
  return apps;
}

void Command::MarkRequired(const std::string& name) { required_.push_back(name); }

// The empty flag name keeps such a check in its place when OrderFlagChecks rearranges those that
// belong to flags.
void Command::AddCheck(Check check) { checks_.push_back({"", std::move(check)}); }

// Rearranges the checks of the listed flags among the places they already hold and moves no other
// check. With checks for a, none and b, in that order, and flags {b, a}, the places found are 2
// and 0; sorted to 0 and 2 they receive b and a, and the check without a flag stays at 1.
void Command::OrderFlagChecks(const std::vector<std::string>& flags) {
  std::vector<size_t> places;
  std::vector<NamedCheck> ordered;
  for (const std::string& flag : flags) {
    for (size_t i = 0; i < checks_.size(); ++i) {
      if (checks_[i].flag != flag) continue;
      places.push_back(i);
      ordered.push_back(std::move(checks_[i]));
    }
  }
  std::sort(places.begin(), places.end());
  for (size_t i = 0; i < places.size(); ++i) checks_[places[i]] = std::move(ordered[i]);
}

// Looks through this command's own two lists, not those of its parents; a name found in neither
// changes nothing.
void Command::CompleteFlag(const std::string& name, Completion completion) {
  for (auto* flags : {&local_flags_, &persistent_flags_}) {
    for (auto& flag : *flags) {
      if (flag->name == name) flag->completion = std::move(completion);
    }
  }
}

void Command::CompleteArgs(Completion completion) { args_completion_ = std::move(completion); }

// A fixed list is wrapped in a function, so that fixed and computed words are read in the same
// way.
Completion Completion::Words(std::vector<std::string> words) {
  return Computed([words = std::move(words)] { return words; });
}

Completion Completion::Computed(std::function<std::vector<std::string>()> words) {
  return Completion{Kind::kWords, std::move(words), false};
}

Completion Completion::Files() { return Completion{Kind::kFiles, nullptr, false}; }

Completion Completion::Directories() { return Completion{Kind::kDirectories, nullptr, false}; }

// Climbs to the root, whose persistent flags are the ones that apply at every level.
const std::vector<std::shared_ptr<Command::Flag>>& Command::GlobalFlags() const {
  return parent_ ? parent_->GlobalFlags() : persistent_flags_;
}

// Local flags are searched first, so one of them hides a global flag with the same name or
// shorthand.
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
  // For "--timeout=5s" the "=" is at 9 and the name is the 7 characters after the dashes. Without
  // "=", the huge count that results from npos takes the rest of the word.
  const std::string name = long_form ? arg.substr(2, arg.find('=') - 2) : "";
  // The short form reads arg[1], so arg needs a character after its dash: for "-" alone that is
  // the terminating NUL, which equals the zero shorthand of flags that have none.
  return FindFlagWhere(
      [&](const Flag& f) { return long_form ? f.name == name : f.shorthand == arg[1]; });
}

Command* Command::Find(const std::string& name) {
  for (auto& child : children_) {
    if (child->name_ != name) continue;
    // Filled in before it is handed out, so a caller finds the command's flags and children in
    // place.
    child->Populate();
    return child.get();
  }
  return nullptr;
}

namespace {

// The flag that a CLI11 message starts with ("--timeout: ...").
std::string FlagNameOf(const std::string& message) {
  // find_first_of stops at either character, so both "--timeout: ..." and "--timeout = 5x" give
  // "--timeout".
  return message.substr(0, message.find_first_of(": "));
}

Error UnknownFlag(const std::string& arg) {
  if (arg.starts_with("--")) {
    return Error::New("unknown flag: " + arg.substr(0, arg.find('=')));
  }
  // Only the first letter of a group is named: "-xyz" is reported as 'x' in -xyz.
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
  prepared.chain.push_back(this);
  LineWalker walker(*this, args, LineWalker::CommandsAfterArguments::kSelect);
  while (std::optional<LineStep> step = walker.Next()) {
    const Flag* flag = step->flag;
    // The "--" itself is dropped. The words behind it are collected apart and never reach CLI11,
    // so one that looks like a flag stays an argument.
    if (step->kind == LineStep::Kind::kDashes) continue;
    if (walker.after_dashes()) {
      prepared.after_dashes.emplace_back(step->word);
    } else if (step->kind == LineStep::Kind::kCommand) {
      // The command goes into the chain, from which BuildParser makes its app, and its word goes
      // into the arguments, where CLI11 needs it to enter that app.
      prepared.chain.push_back(&walker.command());
      prepared.parsed.emplace_back(step->word);
    } else if (flag == nullptr || !step->value) {
      // A positional word, a flag without a value, or one that CLI11
      // reports: unknown, or missing its value.
      prepared.parsed.emplace_back(step->word);
    } else if (!TakesValue(*flag)) {
      Expected<std::string> rewritten = BoolFlagArgument(*flag, *step->value);
      if (!rewritten) return Unexpected(rewritten.error());
      prepared.parsed.push_back(*std::move(rewritten));
    } else if (step->value->empty()) {
      // One word, so that CLI11 never takes a value such as "-" or "-1s"
      // for a flag; an empty value stays a word of its own, as CLI11 drops
      // it after "=".
      prepared.parsed.push_back("--" + flag->name);
      prepared.parsed.emplace_back();
    } else {
      prepared.parsed.push_back(absl::StrCat("--", flag->name, "=", std::string(*step->value)));
    }
  }
  return prepared;
}

Error Command::Execute(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                       std::ostream& err) {
  // Comes before Prepare, which must already find "help" and "completion" in the tree.
  AddBuiltinCommands();
  // The shells' completion scripts ask through this hidden command; it is
  // no node of the tree, so neither help nor completion shows it.
  if (parent_ == nullptr && !args.empty() && args[0] == kCompleteCommand) {
    return WriteTo(out, Complete(std::vector<std::string>(args.begin() + 1, args.end())));
  }
  Expected<PreparedArgs> prepared = Prepare(args);
  if (!prepared) return prepared.error();
  // Owns the apps behind the raw pointers in apps, so it has to live until Run has finished
  // counting flags.
  std::unique_ptr<CLI::App> parser;
  std::vector<CLI::App*> apps = BuildParser(prepared->chain, parser);
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(prepared->parsed.rbegin(), prepared->parsed.rend());
  // The two specific errors are caught ahead of ParseError, their base class, which would
  // otherwise take them with CLI11's own wording.
  try {
    parser->parse(reversed);
  } catch (const CLI::ArgumentMismatch& e) {
    return Error::New(absl::StrCat("flag needs an argument: ", FlagNameOf(e.what())));
  } catch (const CLI::ConversionError& e) {
    // "Could not convert: --flag = value"
    std::string text = e.what();
    // From "Could not convert: --retries = abc" the value is what follows " = ", "abc", and the
    // flag is what follows the first colon and its blank, "--retries", with the dashes then
    // removed.
    size_t equals = text.find(" = ");
    std::string value = equals == std::string::npos ? "" : text.substr(equals + 3);
    std::string flag = FlagNameOf(text.substr(text.find(':') + 2));
    if (flag.starts_with("--")) flag.erase(0, 2);
    return ErrInvalidArgument(flag, value, "invalid value");
  } catch (const CLI::ParseError& e) {
    return Error::New(e.what());
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }

  // The selected command and the levels that lead to it.
  size_t depth = 1;
  while (depth < apps.size() && apps[depth]->parsed() > 0) ++depth;
  // depth stops at the first app that CLI11 did not enter, so the chain is cut to the commands
  // actually reached. The root always counts, as depth starts at 1.
  const std::vector<Command*> levels(prepared->chain.begin(), prepared->chain.begin() + depth);
  Command* selected = levels.back();

  // Unknown flags are looked for at all levels before help is considered, so a line with both a
  // misspelled flag and --help reports the flag.
  for (size_t i = 0; i < depth; ++i) {
    for (const std::string& arg : apps[i]->remaining()) {
      if (LooksLikeFlag(arg)) return UnknownFlag(arg);
    }
  }
  // Help asked for at any level is that of the innermost command: "tool --help run" shows the help
  // of run.
  for (Command* level : levels) {
    if (level->help_requested_) return WriteTo(out, selected->Help());
  }
  // A word left over above the selected command was no command there. In "tool foo run" it is
  // "foo", reported as unknown for "tool" instead of being passed to run.
  for (size_t i = 0; i + 1 < depth; ++i) {
    std::vector<std::string> extras = apps[i]->remaining();
    if (!extras.empty()) {
      return levels[i]->ErrUnknownCommand(extras[0]);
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

Error Command::ErrUnknownCommand(const std::string& word) const {
  // The payload carries the word and the names of the commands that exist here, in the order they
  // were added.
  UnknownCommand payload{.word = word};
  for (const auto& child : children_) payload.commands.push_back(child->name_);
  return Error::WithPayload(absl::StrCat("unknown command ", Quote(word), " for ", Quote(Path())),
                            std::move(payload));
}

// The checks go from cheap to specific: is there an action, does the number of arguments fit, are
// the required flags set, do the registered checks pass. The action runs only after all of them.
Error Command::Run(const CLI::App& app, const std::vector<std::string>& args, std::istream& in,
                   std::ostream& out, std::ostream& err) {
  // A word given to a pure group of commands is a mistyped command. Without children and without
  // an action the words are ignored and the help is shown.
  if (!action_ && !args.empty() && !children_.empty()) {
    return ErrUnknownCommand(args[0]);
  }
  if (!action_) return WriteTo(out, Help());
  if (exact_args_ == 0 && !args.empty()) {
    return ErrUnknownCommand(args[0]);
  }
  if (exact_args_ > 0 && static_cast<int>(args.size()) != exact_args_) {
    return Error::New(absl::StrCat("accepts ", exact_args_, " arg(s), received ", args.size()));
  }
  // All missing flags are gathered first and sorted, so one message names them all, whatever order
  // they were registered in.
  std::vector<std::string> missing;
  for (const std::string& name : required_) {
    if (app.count("--" + name) == 0) missing.push_back(name);
  }
  if (!missing.empty()) {
    std::sort(missing.begin(), missing.end());
    return Error::New(
        absl::StrCat("required flag(s) \"", absl::StrJoin(missing, "\", \""), "\" not set"));
  }
  CommandEnv env{Root().ctx_, in, out, err, args, Root().err_is_terminal_, Root().out_is_terminal_};
  // Only the command's own flags are listed as given; global flags do not appear in flags_given.
  for (const auto& flag : local_flags_) {
    if (app.count("--" + flag->name) > 0) env.flags_given.push_back(flag->name);
  }
  try {
    // Checks run in their stored order and the first refusal is the result, which is why
    // OrderFlagChecks can decide which message a user sees.
    for (const NamedCheck& check : checks_) {
      if (Error refused = check.check(env)) return refused;
    }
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
    // Both openings are eight characters long, so the long names line up whether or not a flag has
    // a shorthand.
    std::string left = flag->shorthand
                           ? absl::StrCat("  -", std::string(1, flag->shorthand), ", --")
                           : std::string("      --");
    absl::StrAppend(&left, flag->name);
    if (!flag->type.empty()) absl::StrAppend(&left, " ", flag->type);
    std::string right = flag->help;
    if (!flag->default_text.empty()) absl::StrAppend(&right, " (default ", flag->default_text, ")");
    if (!flag->limit.empty()) absl::StrAppend(&right, "; ", flag->limit);
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  // Compares from the "--" on, so a shorthand does not affect the order: "-z, --all" comes before
  // "--name".
  std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
    return a.first.substr(a.first.find("--")) < b.first.substr(b.first.find("--"));
  });
  std::string text;
  for (const auto& [left, right] : lines) {
    // The padding brings each left part to the common width plus three: with a width of 20, a part
    // of 14 characters gets 9 blanks.
    absl::StrAppend(&text, left, std::string(width - left.size() + 3, ' '), right, "\n");
  }
  return text;
}

}  // namespace

std::string Command::Help() const {
  std::string text = absl::StrCat(description_.empty() ? short_ : description_, "\n\nUsage:\n");
  std::string parent_path = parent_ ? parent_->Path() + " " : "";
  if (action_) absl::StrAppend(&text, "  ", parent_path, use_, " [flags]\n");
  if (!children_.empty()) absl::StrAppend(&text, "  ", Path(), " [command]\n");

  if (!children_.empty()) {
    std::vector<const Command*> sorted;
    // The name column is at least 11 wide and grows with the longest child; a name of 4 characters
    // is then followed by 8 blanks.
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

  // Configure registers -h with CLI11 directly and no flag list holds it, so an entry is made here
  // for the listing alone.
  auto help_flag = std::make_shared<Flag>();
  help_flag->name = "help";
  help_flag->shorthand = 'h';
  help_flag->help = "help for " + name_;
  std::vector<std::shared_ptr<Flag>> local = local_flags_;
  // The root shows its persistent flags among its own; every other command shows them under a
  // heading of their own further down.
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

// A program that is a single command has its --help and nothing to
// complete between commands, so only a root with commands gets these.
void Command::AddBuiltinCommands() {
  // The mark keeps a second Execute on the same tree from adding the commands twice.
  if (parent_ != nullptr || builtins_added_ || children_.empty()) return;
  builtins_added_ = true;
  Command& help = AddCommand("help [command]", "Help about any command");
  help.SetAction(
      [this](const CommandEnv& env) {
        Command* target = this;
        for (const std::string& word : env.args) {
          // Each word goes one level down, and Find fills in lazy commands on the way, so their
          // help lists their children. No words at all leave the root as the target.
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
  // This command gets no action of its own, so Run answers a bare "completion" with its help,
  // which lists the shells.
  Command& completion =
      AddCommand("completion", "Generate the autocompletion script for the specified shell");
  for (const char* shell : {"bash", "fish", "zsh"}) {
    // shell points to a string literal, so the copy of the pointer in the action below stays valid
    // after the loop.
    Command& script = completion.AddCommand(
        shell, absl::StrCat("Generate the autocompletion script for ", shell));
    script.SetAction(
        [this, shell](const CommandEnv& env) { return WriteTo(env.out, CompletionScript(shell)); });
  }
}

}  // namespace nimb::commandtree
