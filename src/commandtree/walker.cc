/*
 * Sorts each word of a line into a command, an argument, "--" or a flag with its value, moving one
 * cursor forward. Each step depends on the state earlier ones left: the selected command, the
 * argument count and whether "--" was passed.
 */
#include "src/commandtree/walker.h"

namespace nimb::commandtree {

LineWalker::LineWalker(Command& root, std::span<const std::string> words,
                       CommandsAfterArguments policy)
    : words_(words), command_(&root), policy_(policy) {}

std::optional<LineStep> LineWalker::Next() {
  if (next_ == words_.size()) return std::nullopt;
  const std::string& word = words_[next_++];
  if (after_dashes_ || !LooksLikeFlag(word)) {
    const bool may_select =
        !after_dashes_ && (arguments_ == 0 || policy_ == CommandsAfterArguments::kSelect);
    if (Command* child = may_select ? command_->Find(word) : nullptr) {
      command_ = child;
      return LineStep{.kind = LineStep::Kind::kCommand, .word = word};
    }
    ++arguments_;
    return LineStep{.kind = LineStep::Kind::kArgument, .word = word};
  }
  if (word == "--") {
    after_dashes_ = true;
    return LineStep{.kind = LineStep::Kind::kDashes, .word = word};
  }
  LineStep step{.kind = LineStep::Kind::kFlag, .word = word, .flag = command_->FlagOf(word)};
  if (step.flag == nullptr) return step;
  step.value = InlineValue(*step.flag, word);
  // The next word is taken unexamined, even if it looks like a flag: "--tail --name" gives
  // `--tail` the value "--name".
  if (!step.value && TakesValue(*step.flag) && next_ < words_.size()) step.value = words_[next_++];
  return step;
}

}  // namespace nimb::commandtree
