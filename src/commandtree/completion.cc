// Shell completion: the hidden command that the scripts call with the words
// of the line, and the scripts for bash, fish and zsh. The scripts hold no
// word lists of their own, so they never go stale: every candidate comes
// from the command tree of the binary that answers.
#include <algorithm>
#include <exception>
#include <functional>
#include <set>
#include <span>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "src/base/text.h"
#include "src/commandtree/command.h"
#include "src/commandtree/flag.h"
#include "src/commandtree/walker.h"

namespace nimb::commandtree {
namespace {

// What the shell is told to add beyond the listed candidates.
enum class Directive { kNothing = 0, kFiles = 1, kDirectories = 2 };

struct Candidates {
  std::string lines;
  Directive directive = Directive::kNothing;

  void Add(const std::string& word, const std::string& description, std::string_view typed) {
    if (!word.starts_with(typed)) return;
    absl::StrAppend(&lines, word, description.empty() ? "" : "\t", description, "\n");
  }
  std::string Text() const { return absl::StrCat(lines, ":", static_cast<int>(directive), "\n"); }
};

// Applies a value typed earlier on the line, so that callbacks see what it
// selects; a value that does not parse is left out, as the run would fail.
void ApplyQuietly(const Command::Flag& flag, const std::string& value) {
  try {
    flag.set(value);
  } catch (const std::exception&) {
  }
}

// The candidates of a value. `typed` is the value written so far and
// `prefix` what precedes it in the shell's word ("--mode=" for a value
// after "="). A list value is completed after its last comma.
void AddValues(const Completion& completion, bool list, std::string prefix, std::string_view typed,
               Candidates& candidates) {
  switch (completion.kind) {
    case Completion::Kind::kNone:
      return;
    case Completion::Kind::kFiles:
      candidates.directive = Directive::kFiles;
      return;
    case Completion::Kind::kDirectories:
      candidates.directive = Directive::kDirectories;
      return;
    case Completion::Kind::kWords:
      break;
  }
  size_t comma = list ? typed.rfind(',') : std::string_view::npos;
  // The items before the last comma are not offered again.
  std::set<std::string, std::less<>> listed;
  if (comma != std::string_view::npos) {
    for (std::string_view rest = typed.substr(0, comma + 1); !rest.empty();) {
      const size_t end = rest.find(',');
      listed.emplace(TrimSpace(rest.substr(0, end)));
      rest.remove_prefix(end + 1);
    }
    prefix += typed.substr(0, comma + 1);
    typed = typed.substr(comma + 1);
  }
  for (const std::string& word : completion.words()) {
    if (word.starts_with(typed) && !listed.contains(word)) candidates.Add(prefix + word, "", "");
  }
}

}  // namespace

std::string Command::Complete(const std::vector<std::string>& words) {
  AddBuiltinCommands();
  const std::string typed = words.empty() ? "" : words.back();
  const Flag* awaiting_value = nullptr;
  LineWalker walker(*this, std::span(words).first(words.empty() ? 0 : words.size() - 1),
                    LineWalker::CommandsAfterArguments::kIgnore);
  while (std::optional<LineStep> step = walker.Next()) {
    if (step->kind != LineStep::Kind::kFlag || step->flag == nullptr || !TakesValue(*step->flag)) {
      continue;
    }
    if (step->value) {
      ApplyQuietly(*step->flag, std::string(*step->value));
    } else {
      awaiting_value = step->flag;
    }
  }
  Command* current = &walker.command();
  const bool after_dashes = walker.after_dashes();
  const int positional = walker.arguments();

  Candidates candidates;
  if (awaiting_value != nullptr) {
    AddValues(awaiting_value->completion, SplitsAtCommas(*awaiting_value), "", typed, candidates);
    return candidates.Text();
  }
  if (!after_dashes && LooksLikeFlag(typed)) {
    const Flag* flag = current->FlagOf(typed);
    std::optional<std::string_view> value;
    if (flag != nullptr && TakesValue(*flag)) value = InlineValue(*flag, typed);
    if (value) {
      std::string prefix = typed.substr(0, typed.size() - value->size());
      AddValues(flag->completion, SplitsAtCommas(*flag), prefix, *value, candidates);
      return candidates.Text();
    }
  }
  if (!after_dashes && typed.starts_with("-")) {
    std::vector<std::shared_ptr<Flag>> flags = current->local_flags_;
    const auto& global = GlobalFlags();
    flags.insert(flags.end(), global.begin(), global.end());
    for (const auto& flag : flags) {
      candidates.Add("--" + flag->name, flag->help, typed);
      if (flag->shorthand) candidates.Add({'-', flag->shorthand}, flag->help, typed);
    }
    candidates.Add("--help", "help for " + current->name_, typed);
    return candidates.Text();
  }
  if (!after_dashes && positional == 0 && !current->children_.empty()) {
    std::vector<const Command*> children;
    for (const auto& child : current->children_) children.push_back(child.get());
    std::sort(children.begin(), children.end(),
              [](const Command* a, const Command* b) { return a->name_ < b->name_; });
    for (const Command* child : children) candidates.Add(child->name_, child->short_, typed);
    return candidates.Text();
  }
  if (current->action_ && (current->exact_args_ < 0 || positional < current->exact_args_)) {
    AddValues(current->args_completion_, false, "", typed, candidates);
  }
  return candidates.Text();
}

namespace {

// The scripts call "PROGRAM __complete WORDS..." with the program as typed
// on the line, so a binary that is not on PATH completes itself. Each reads
// the candidates up to the last line, which is the directive.

constexpr char kBashScript[] = R"(# bash completion for PROGRAM
_PROGRAM_complete() {
  local IFS=$'\n' i w glue=false words=() lines line cur keep directive
  # bash splits "--flag=value" and "host:port" at COMP_WORDBREAKS; join the
  # pieces back into the words the program sees.
  for ((i = 1; i <= COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    if ((${#words[@]})) && { $glue || [[ $w == [=:] ]]; }; then
      words[-1]+=$w
    else
      words+=("$w")
    fi
    glue=false
    [[ $w == [=:] ]] && glue=true
  done
  ((${#words[@]})) || words=("")
  # A word typed in quotes ('edge-*', or one still open) reaches the program
  # without them, as it would when run; readline closes an open quote.
  for ((i = 0; i < ${#words[@]}; i++)); do
    w=${words[i]}
    case $w in
      \'*) w=${w#\'}; w=${w%\'} ;;
      \"*) w=${w#\"}; w=${w%\"} ;;
    esac
    words[i]=$w
  done
  cur=${words[-1]}
  # Readline replaces only the text after the last break character.
  keep=""
  [[ $COMP_WORDBREAKS == *[=:]* ]] && keep=${cur%"${cur##*[=:]}"}
  lines=($("${COMP_WORDS[0]}" __complete "${words[@]}" 2>/dev/null)) || return 0
  ((${#lines[@]})) || return 0
  directive=${lines[-1]}
  unset 'lines[-1]'
  COMPREPLY=()
  for line in "${lines[@]}"; do
    line=${line%%$'\t'*}
    COMPREPLY+=("${line#"$keep"}")
  done
  case $directive in
    :1) compopt -o filenames 2>/dev/null
        COMPREPLY+=($(compgen -f -- "${cur#"$keep"}")) ;;
    :2) compopt -o filenames 2>/dev/null
        COMPREPLY+=($(compgen -d -- "${cur#"$keep"}")) ;;
  esac
  return 0
}
complete -F _PROGRAM_complete PROGRAM
)";

constexpr char kZshScript[] = R"(#compdef PROGRAM
# zsh completion for PROGRAM
_PROGRAM() {
  local -a lines described
  local line directive flag=""
  lines=("${(@f)$(${words[1]} __complete "${(@)words[2,CURRENT]}" 2>/dev/null)}")
  (( ${#lines} )) || return 1
  directive=${lines[-1]}
  lines=("${(@)lines[1,-2]}")
  # A value after "--flag=" is completed on its own: the flag part moves to
  # the ignored prefix, as the candidates carry it too.
  if [[ $PREFIX == -*=* ]]; then
    flag=${PREFIX%%=*}=
    IPREFIX+=$flag
    PREFIX=${PREFIX#"$flag"}
  fi
  case $directive in
    :1) _files; return ;;
    :2) _files -/; return ;;
  esac
  for line in "${lines[@]}"; do
    [[ -n $line ]] || continue
    line=${line#"$flag"}
    if [[ $line == *$'\t'* ]]; then
      described+=("${${line%%$'\t'*}//:/\\:}:${line#*$'\t'}")
    else
      described+=("${line//:/\\:}")
    fi
  done
  (( ${#described} )) || return 1
  _describe -t values PROGRAM described
}
if [[ $zsh_eval_context[-1] == loadautofunc ]]; then
  _PROGRAM "$@"
else
  compdef _PROGRAM PROGRAM
fi
)";

constexpr char kFishScript[] = R"(# fish completion for PROGRAM
function __PROGRAM_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l lines ($tokens[1] __complete $tokens[2..-1] "$current" 2>/dev/null)
    or return
    set -q lines[1]; or return
    set -l directive $lines[-1]
    set -e lines[-1]
    # Names after "--flag=" are looked up for the value alone and offered
    # with the flag part in front, as fish replaces the whole token.
    set -l flag (string match -r -- '^-[^=]*=' "$current")
    set -l value (string replace -r -- '^-[^=]*=' '' "$current")
    switch $directive
        case :1
            __fish_complete_path "$value" | string replace -r -- '^' "$flag"
        case :2
            __fish_complete_directories "$value" "" | string replace -r -- '^' "$flag"
        case '*'
            printf '%s\n' $lines
    end
end
complete -c PROGRAM -f -a '(__PROGRAM_complete)'
)";

}  // namespace

std::string Command::CompletionScript(const std::string& shell) const {
  const char* script = shell == "bash" ? kBashScript : shell == "zsh" ? kZshScript : kFishScript;
  return absl::StrReplaceAll(script, {{"PROGRAM", name_}});
}

}  // namespace nimb::commandtree
