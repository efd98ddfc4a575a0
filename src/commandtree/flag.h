// A flag of the command tree as declared once, and how words on a command
// line relate to flags. Shared by the parser, the line walker, the shell
// completion and the man pages of Command; not meant for commands
// themselves, which declare flags with FlagSpec.
//
// Thread-safety: built and read on one thread.
#ifndef NIMB_COMMANDTREE_FLAG_H_
#define NIMB_COMMANDTREE_FLAG_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/commandtree/command.h"

namespace CLI {
class Option;
}

namespace nimb::commandtree {

// A flag as declared once and installed on one or more CLI11 apps.
struct Command::Flag {
  std::string name;
  char shorthand = 0;
  // Shown in help: "string", "strings", "stringArray", "duration", "uint32",
  // "int", or "" for a boolean flag.
  std::string type;
  std::string help;
  std::string default_text;  // shown in help when not empty
  std::string limit;         // shown in help after the default when not empty
  // Stores one value given on the command line; throws CLI::ParseError if
  // it does not parse. Empty for boolean flags.
  std::function<void(const std::string&)> set;
  Completion completion;
  // Registers the flag on one CLI11 app; persistent flags are registered
  // on every app, all bound to the same target.
  std::function<CLI::Option*(CLI::App* app, const std::string& names)> install;
};

// "-x..." or "--name...", as opposed to a positional word or "-".
bool LooksLikeFlag(std::string_view arg);

bool TakesValue(const Command::Flag& flag);

// Whether a value is completed after its last comma.
bool SplitsAtCommas(const Command::Flag& flag);

// The value written in the same word as the flag: "--name=value",
// "-x=value", or "-xvalue" for a flag that takes a value.
std::optional<std::string_view> InlineValue(const Command::Flag& flag, std::string_view arg);

// "--name=value" for a boolean flag, with the value spelled as CLI11 reads
// it; an error for a value that is not a boolean.
Expected<std::string> BoolFlagArgument(const Command::Flag& flag, std::string_view value);

}  // namespace nimb::commandtree

#endif  // NIMB_COMMANDTREE_FLAG_H_
