// Command is one node of a program's command tree (nimbctl's, nimbd-sim's):
// its use line and short text, its flags, the positional arguments it
// accepts and its action. A tree is parsed and run by Command::Execute on
// the root. Flags are parsed by CLI11; this layer adds what the tree needs on
// top: flags declared as persistent on the root are accepted by every
// command before or after its name, list flags accumulate, generated help,
// shell completion and man pages, and parser errors worded as the tool's
// users expect. A root with commands also gets "help [command]" and
// "completion bash|fish|zsh".
//
// Thread-safety: built and run on one thread.
#ifndef NIMB_COMMANDTREE_COMMAND_H_
#define NIMB_COMMANDTREE_COMMAND_H_

#include <algorithm>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/commandtree/flag_spec.h"

namespace CLI {
class App;
}

namespace nimb::commandtree {

// What an action gets: the command's context, its streams and its
// positional arguments, whether `err` and `out` show on a terminal, and
// which of its own flags the line gave.
struct CommandEnv {
  Context ctx;
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  std::vector<std::string> args;
  bool err_is_terminal = false;
  bool out_is_terminal = false;
  // The names of the command's own flags that the line gave, defaults
  // aside: a flag given with its default value is still given.
  std::vector<std::string> flags_given = {};

  bool Given(std::string_view flag) const {
    return std::find(flags_given.begin(), flags_given.end(), flag) != flags_given.end();
  }
};

// What the value of a flag or a command's positional argument completes to
// in a shell: nothing, candidate words, or the shell's own file or directory
// names. Words are computed when completing, after the flags typed earlier
// on the line have been applied to their targets, so a callback can read
// what those flags select (such as the client configuration file). A
// callback must not write anything and returns no words on any failure.
struct Completion {
  enum class Kind { kNone, kWords, kFiles, kDirectories };
  Kind kind = Kind::kNone;
  std::function<std::vector<std::string>()> words;
  // Words are offered after the last comma of the value as well, for a
  // flag that keeps its values whole but reads lists in them.
  bool after_commas = false;

  static Completion Words(std::vector<std::string> words);
  static Completion Computed(std::function<std::vector<std::string>()> words);
  static Completion Files();
  static Completion Directories();
};

// The payload of the parser's "unknown command" error: the word and the
// names of the commands that the word could have been, so that the closest
// can be suggested.
struct UnknownCommand {
  std::string word;
  std::vector<std::string> commands = {};
};

class Command {
 public:
  using Action = std::function<Error(const CommandEnv&)>;
  // A check of the line as a whole, run before the action; its error is
  // the command's.
  using Check = std::function<Error(const CommandEnv&)>;

  // A root command; children are created with AddCommand.
  Command(std::string use, std::string short_text);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  Command& AddCommand(std::string use, std::string short_text);
  // A command whose flags, texts, action and commands below it are added
  // by `populate` when something first needs them: a line that names it,
  // help or completion below it, or the man pages. A run then builds only
  // the commands that its line names; building the whole tree took a
  // twelfth of a short command's start-up.
  void AddCommand(std::string use, std::string short_text, std::function<void(Command&)> populate);

  // A longer text in paragraphs (separated by blank lines): shown in help
  // in place of the short text, and as the man page's description.
  void SetDescription(std::string description) { description_ = std::move(description); }

  // A longer text for the man page's description alone, where help keeps
  // the short text as it stands.
  void SetManualDescription(std::string description) {
    manual_description_ = std::move(description);
  }

  // An example for the man page: what it does, one sentence, and the
  // command line. Shown in the order added.
  void AddExample(std::string what, std::string line) {
    examples_.push_back({std::move(what), std::move(line)});
  }

  // A section that every man page of the program carries after the
  // options, such as EXIT STATUS or FILES: a list of terms, each with its
  // explanation. Added on the root, in the order the pages show them.
  struct ManSection {
    std::string title;
    std::vector<std::pair<std::string, std::string>> items;  // term, explanation
  };
  void AddManSection(ManSection section) { man_sections_.push_back(std::move(section)); }

  // The action and how many positional arguments it takes: 0 refuses any
  // ("unknown command ..."), n > 0 wants exactly n ("accepts n arg(s), ..."),
  // -1 takes any number.
  // A command without an action prints its help.
  void SetAction(Action action, int exact_args = 0);

  // Adds the flag that `spec` declares and stores its default into
  // `target`, which every value given on the line then sets. Persistent
  // flags are added on the root before its children.
  template <FlagValue T>
  void AddFlag(T* target, FlagSpec<T> spec);
  // A flag that must be given on the command line (an empty value counts).
  void MarkRequired(const std::string& name);

  // Adds a check that runs once the line has proven well formed, before
  // the action: the first check to refuse fails the command. Checks run in
  // the order added, a flag's final check and choice (see FlagSpec) being
  // added with the flag.
  void AddCheck(Check check);
  // Runs the final checks of the named flags in the order given rather
  // than in the order the flags were added, keeping their places among the
  // other checks: flags are added in the order completion lists them,
  // which need not be the order their refusals are to be reported in.
  void OrderFlagChecks(const std::vector<std::string>& flags);

  // Shell completion of a flag's value (a local flag, or on the root a
  // persistent one) and of the positional arguments.
  void CompleteFlag(const std::string& name, Completion completion);
  void CompleteArgs(Completion completion);

  void SetContext(Context ctx) { ctx_ = std::move(ctx); }
  // Whether the error stream given to Execute is a terminal; false unless
  // set.
  void SetErrIsTerminal(bool terminal) { err_is_terminal_ = terminal; }
  // Whether the output stream given to Execute is a terminal; false unless
  // set.
  void SetOutIsTerminal(bool terminal) { out_is_terminal_ = terminal; }

  // Parses `args` (without the program name), then runs the selected
  // command's action or prints the help asked for. Returns the parse or the
  // action error.
  Error Execute(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                std::ostream& err);

  const std::string& name() const { return name_; }
  std::string Path() const;

  // The man pages of this command and every command below it, help and the
  // hidden commands left out: file name ("nimbctl-gen-config.1") and roff
  // text. `version` goes into the page footers.
  struct ManPage {
    std::string file_name;
    std::string text;
  };
  std::vector<ManPage> ManPages(const std::string& version);

  struct Flag;

 private:
  friend class LineWalker;

  Command(Command* parent, std::string use, std::string short_text);

  // The hidden command through which the shells' completion scripts ask
  // for candidates (see Complete).
  static constexpr char kCompleteCommand[] = "__complete";

  // The arguments as CLI11 is to see them, and the words after "--".
  struct PreparedArgs {
    std::vector<std::string> parsed;
    std::vector<std::string> after_dashes;
    // The root and the commands that the words select, in order.
    std::vector<Command*> chain;
  };

  Command& Root();
  // The flag that a word such as "--name=value", "-x" or "-xvalue" names,
  // persistent ones included; nullptr if none.
  const Flag* FlagOf(const std::string& arg) const;
  // The first of this command's flags, persistent ones included, that
  // `matches`; nullptr if none does.
  const Flag* FindFlagWhere(const std::function<bool(const Flag&)>& matches) const;
  Expected<PreparedArgs> Prepare(const std::vector<std::string>& args);
  // CLI11's parser for one command line: an app for each command of
  // `chain`, each the previous one's subcommand, with the command's flags
  // and the persistent ones. Returns the apps in the order of `chain`; the
  // first is owned by `owner`.
  static std::vector<CLI::App*> BuildParser(const std::vector<Command*>& chain,
                                            std::unique_ptr<CLI::App>& owner);
  void Configure(CLI::App* app);
  // The command below this one named `name`, populated; nullptr if none.
  Command* Find(const std::string& name);
  // Runs the deferred populate function, once.
  void Populate();
  // "unknown command %q for %q" for `word` given to this command, carrying
  // UnknownCommand with the names of its commands.
  Error ErrUnknownCommand(const std::string& word) const;
  Error Run(const CLI::App& app, const std::vector<std::string>& args, std::istream& in,
            std::ostream& out, std::ostream& err);
  std::string Help() const;
  // The commands help and completion, added to a root with commands when
  // it first parses, completes or renders its pages.
  void AddBuiltinCommands();
  const std::vector<std::shared_ptr<Flag>>& GlobalFlags() const;
  // Whether the command has a man page: all but the help command.
  bool IsDocumented() const {
    return parent_ == nullptr || parent_->parent_ != nullptr || name_ != "help";
  }

  // Shell completion (completion.cc): the candidates for the last of
  // `words` (the line after the program name), one per line with a tab
  // before its description, then a line ":N" telling the shell to add
  // nothing more (0), file names (1) or directory names (2).
  std::string Complete(const std::vector<std::string>& words);
  std::string CompletionScript(const std::string& shell) const;
  std::string ManPageText(const std::string& version) const;

  Command* parent_ = nullptr;
  std::string use_;
  std::string name_;
  std::string short_;
  std::string description_;
  std::string manual_description_;
  struct Example {
    std::string what;
    std::string line;
  };
  std::vector<Example> examples_;
  std::vector<ManSection> man_sections_;  // root only
  std::vector<std::unique_ptr<Command>> children_;
  std::function<void(Command&)> populate_;
  std::vector<std::shared_ptr<Flag>> local_flags_;
  std::vector<std::shared_ptr<Flag>> persistent_flags_;  // root only
  std::vector<std::string> required_;
  struct NamedCheck {
    std::string flag;  // empty for a check of the command's own
    Check check;
  };
  std::vector<NamedCheck> checks_;
  Action action_;
  int exact_args_ = 0;
  Completion args_completion_;
  bool help_requested_ = false;
  bool builtins_added_ = false;
  Context ctx_ = Context::Background();
  bool err_is_terminal_ = false;
  bool out_is_terminal_ = false;
};

}  // namespace nimb::commandtree

#endif  // NIMB_COMMANDTREE_COMMAND_H_
