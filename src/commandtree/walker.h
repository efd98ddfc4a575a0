// LineWalker reads the words of a command line as the tree does, one step
// at a time: which words select commands, which are flags and their values,
// the "--" after which every word is a positional argument, and the
// positional arguments. The parser and the shell completion both walk a
// line with it, so that they agree on what each word is.
//
// Thread-safety: one walk on one thread.
#ifndef NIMB_COMMANDTREE_WALKER_H_
#define NIMB_COMMANDTREE_WALKER_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/commandtree/command.h"
#include "src/commandtree/flag.h"

namespace nimb::commandtree {

struct LineStep {
  enum class Kind {
    kCommand,   // `word` names a command below the current one
    kArgument,  // `word` is a positional argument
    kDashes,    // `word` is "--"
    kFlag,      // `word` is a flag, with `value` if it has one
  };
  Kind kind;
  std::string_view word;
  // kFlag: the flag that `word` names, nullptr if none does (the help flag,
  // or an unknown flag, which the parser reports).
  const Command::Flag* flag = nullptr;
  // kFlag: the value, written in the same word or in the next one for a
  // flag that takes a value; none for a flag that takes a value but is the
  // last word.
  std::optional<std::string_view> value = std::nullopt;
};

class LineWalker {
 public:
  // Whether a word after a positional argument may still select a command:
  // the parser hands CLI11 every command named on the line, which reports
  // the stray argument; completion offers no commands after one.
  enum class CommandsAfterArguments { kSelect, kIgnore };

  LineWalker(Command& root, std::span<const std::string> words, CommandsAfterArguments policy);

  // The next step, or none after the last word.
  std::optional<LineStep> Next();

  // The command that the words so far select.
  Command& command() const { return *command_; }
  // How many positional arguments the words so far hold.
  int arguments() const { return arguments_; }
  bool after_dashes() const { return after_dashes_; }

 private:
  std::span<const std::string> words_;
  size_t next_ = 0;
  Command* command_;
  CommandsAfterArguments policy_;
  int arguments_ = 0;
  bool after_dashes_ = false;
};

}  // namespace nimb::commandtree

#endif  // NIMB_COMMANDTREE_WALKER_H_
