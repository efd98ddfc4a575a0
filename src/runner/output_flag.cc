/*
 * Registers -o through one helper, to which each public function hands its own format list and
 * help wording.
 */
#include "src/runner/output_flag.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"

namespace nimb::runner {
namespace {

// Every list passed in must contain "table", since that is the default whatever the command.
void AddOutputChoice(commandtree::Command& cmd, output::OutputFlag* flag, std::string help,
                     std::vector<std::string> formats) {
  cmd.AddFlag(&flag->text, {.name = "output",
                            .shorthand = 'o',
                            .help = std::move(help),
                            .default_value = "table",
                            .choices = std::move(formats),
                            .choice_noun = "output format"});
}

}  // namespace

void AddOutputFlag(commandtree::Command& cmd, output::OutputFlag* flag) {
  std::vector<std::string> formats = {"table", "json", "yaml"};
  // The list is copied, not moved, into the call: the help argument reads it too, and argument
  // evaluation order is unspecified.
  AddOutputChoice(cmd, flag, "output format: " + commandtree::Alternatives(formats), formats);
}

void AddLineOutputFlag(commandtree::Command& cmd, output::OutputFlag* flag) {
  std::vector<std::string> formats = {"table", "json"};
  AddOutputChoice(
      cmd, flag, absl::StrCat("output format (", commandtree::Alternatives(formats), ")"), formats);
}

}  // namespace nimb::runner
