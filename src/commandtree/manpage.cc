// Man pages rendered from the command tree, so that they say what --help
// says: one page for the program and one for each command below it.
#include <algorithm>
#include <functional>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "src/commandtree/command.h"
#include "src/commandtree/flag.h"

namespace nimb::commandtree {
namespace {

// Text as roff prints it literally: backslashes and hyphens escaped, and a
// line that would start with a control character protected.
std::string Roff(const std::string& text) {
  // StrReplaceAll makes a single pass, so the backslash put before a hyphen is not escaped again:
  // `a\b-c` becomes `a\eb\-c`. Two successive replacements, hyphens first, would corrupt it.
  std::string escaped = absl::StrReplaceAll(text, {{"\\", "\\e"}, {"-", "\\-"}});
  // A leading "." or "'" would make roff read the line as a request and print nothing of it; the
  // zero-width `\&` stops that. Only the start of the whole text is tested, so text of several
  // lines goes through RoffParagraphs.
  if (escaped.starts_with(".") || escaped.starts_with("'")) escaped.insert(0, "\\&");
  return escaped;
}

// Paragraphs separated by blank lines, each line protected on its own.
std::string RoffParagraphs(const std::string& text) {
  std::vector<std::string> paragraphs;
  for (absl::string_view paragraph : absl::StrSplit(text, "\n\n")) {
    std::vector<std::string> lines;
    for (absl::string_view line : absl::StrSplit(paragraph, '\n')) {
      lines.push_back(Roff(std::string(line)));
    }
    paragraphs.push_back(absl::StrJoin(lines, "\n"));
  }
  // The blank lines become `.PP` requests, added after the escaping so that their leading dot
  // stays a control character.
  return absl::StrJoin(paragraphs, "\n.PP\n");
}

// Turns a command path into a page name, "tool show" into "tool-show". File names, titles and
// references all come from here, so a reference matches the file it points to.
std::string PageName(const std::string& path) { return absl::StrReplaceAll(path, {{" ", "-"}}); }

// Renders flags as tagged paragraphs sorted by name, whatever order they were added in. The sort
// works on borrowed pointers, which `flags` keeps alive for the call.
std::string FlagItems(const std::vector<std::shared_ptr<Command::Flag>>& flags) {
  std::vector<const Command::Flag*> sorted;
  for (const auto& flag : flags) sorted.push_back(flag.get());
  std::sort(sorted.begin(), sorted.end(),
            [](const Command::Flag* a, const Command::Flag* b) { return a->name < b->name; });
  std::string text;
  for (const Command::Flag* flag : sorted) {
    absl::StrAppend(&text, ".TP\n");
    // A shorthand of 0 means none. The char is wrapped in a string because StrAppend takes no
    // plain char.
    if (flag->shorthand)
      absl::StrAppend(&text, "\\fB\\-", std::string(1, flag->shorthand), "\\fR, ");
    absl::StrAppend(&text, "\\fB\\-\\-", Roff(flag->name), "\\fR");
    if (TakesValue(*flag)) absl::StrAppend(&text, " \\fI", Roff(flag->type), "\\fR");
    absl::StrAppend(&text, "\n", Roff(flag->help));
    // A flag may end as `lines (default 10); at most 100 lines`; either part is left out when its
    // text is empty.
    if (!flag->default_text.empty()) {
      absl::StrAppend(&text, " (default ", Roff(flag->default_text), ")");
    }
    if (!flag->limit.empty()) absl::StrAppend(&text, "; ", Roff(flag->limit));
    absl::StrAppend(&text, "\n");
  }
  return text;
}

}  // namespace

// Renders one page from the command's present state. ManPages calls Populate on the command
// beforehand; a new caller has to do the same to get the same page.
std::string Command::ManPageText(const std::string& version) const {
  const std::string name = PageName(Path());
  const Command* root = this;
  while (root->parent_) root = root->parent_;
  // The date field stays empty, so the text depends only on the tree and `version`.
  std::string text = absl::StrCat(".TH ", Roff(absl::AsciiStrToUpper(name)), " 1 \"\" \"",
                                  Roff(root->name_), " ", Roff(version), "\" \"User Commands\"\n");
  absl::StrAppend(&text, ".SH NAME\n", Roff(name), " \\- ", Roff(short_), "\n");
  absl::StrAppend(&text, ".SH SYNOPSIS\n");
  // `use_` starts at the command's own name ("show ITEM"), so the parent's path goes in front:
  // "tool show ITEM". The root has no parent and adds nothing.
  std::string parent_path = parent_ ? parent_->Path() + " " : "";
  // A command with both an action and children gets two synopsis lines, and `.br` keeps them from
  // being joined into one.
  if (action_) absl::StrAppend(&text, "\\fB", Roff(parent_path + use_), "\\fR [flags]\n.br\n");
  if (!children_.empty()) absl::StrAppend(&text, "\\fB", Roff(Path()), "\\fR [command]\n");
  const std::string& description = manual_description_.empty() ? description_ : manual_description_;
  absl::StrAppend(&text, ".SH DESCRIPTION\n",
                  description.empty() ? Roff(short_) + "." : RoffParagraphs(description), "\n");

  // Sorted pointers leave the order of `children_` itself alone; SEE ALSO uses the same list again
  // below.
  std::vector<const Command*> children;
  for (const auto& child : children_) children.push_back(child.get());
  std::sort(children.begin(), children.end(),
            [](const Command* a, const Command* b) { return a->name_ < b->name_; });
  if (!children.empty()) {
    absl::StrAppend(&text, ".SH COMMANDS\n");
    for (const Command* child : children) {
      absl::StrAppend(&text, ".TP\n\\fB", Roff(child->name_), "\\fR\n", Roff(child->short_), "\n");
    }
  }
  // On the root's page the persistent flags count as its own options; on other pages they appear
  // under GLOBAL OPTIONS instead.
  std::vector<std::shared_ptr<Flag>> flags = local_flags_;
  if (parent_ == nullptr)
    flags.insert(flags.end(), persistent_flags_.begin(), persistent_flags_.end());
  // The help flag is built here for the page alone, and added before FlagItems sorts, so it takes
  // its alphabetical place.
  auto help = std::make_shared<Flag>();
  help->name = "help";
  help->shorthand = 'h';
  help->help = "help for " + name_;
  flags.push_back(help);
  absl::StrAppend(&text, ".SH OPTIONS\n", FlagItems(flags));
  if (parent_ != nullptr && !GlobalFlags().empty()) {
    absl::StrAppend(&text, ".SH GLOBAL OPTIONS\n", FlagItems(GlobalFlags()));
  }

  // These sections are read from the root, so the page of every command repeats them.
  for (const ManSection& section : root->man_sections_) {
    absl::StrAppend(&text, ".SH ", Roff(section.title), "\n");
    for (const auto& [term, explanation] : section.items) {
      absl::StrAppend(&text, ".TP\n\\fB", Roff(term), "\\fR\n", Roff(explanation), "\n");
    }
  }
  if (!examples_.empty()) {
    absl::StrAppend(&text, ".SH EXAMPLES\n");
    for (const Example& example : examples_) {
      // `.nf` and `.fi` switch line filling off and on again, so the example keeps its spacing.
      absl::StrAppend(&text, ".PP\n", Roff(example.what), "\n.PP\n.RS 4\n.nf\n", Roff(example.line),
                      "\n.fi\n.RE\n");
    }
  }

  std::vector<std::string> see_also;
  if (parent_ != nullptr) see_also.push_back(PageName(parent_->Path()));
  for (const Command* child : children) {
    // ManPages writes no page for an undocumented command, so a reference to one would lead
    // nowhere.
    if (child->IsDocumented()) see_also.push_back(PageName(child->Path()));
  }
  if (!see_also.empty()) {
    std::vector<std::string> references;
    // `.BR` alternates bold and roman and joins its arguments without spaces, so `tool\-show (1)
    // ,` prints as "tool-show(1),".
    for (const std::string& page : see_also) references.push_back(absl::StrCat(Roff(page), " (1)"));
    absl::StrAppend(&text, ".SH SEE ALSO\n.BR ", absl::StrJoin(references, " ,\n.BR "), "\n");
  }
  return text;
}

std::vector<Command::ManPage> Command::ManPages(const std::string& version) {
  // Runs before the walk so that the commands it adds are visited too.
  AddBuiltinCommands();
  std::vector<ManPage> pages;
  // A std::function, since the lambda has to call itself by name. An undocumented command ends the
  // descent, so its children get no pages either.
  std::function<void(Command&)> visit = [&](Command& command) {
    if (!command.IsDocumented()) return;
    // Must precede both the rendering and the loop over the children, which read what it leaves in
    // the command.
    command.Populate();
    pages.push_back({PageName(command.Path()) + ".1", command.ManPageText(version)});
    for (const auto& child : command.children_) visit(*child);
  };
  visit(*this);
  return pages;
}

}  // namespace nimb::commandtree
