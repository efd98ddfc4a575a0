// nimbd-sim's man page, rendered by the build from the command that the
// daemon parses its options with: it must stay free of groff warnings and
// describe exactly the options --help lists.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "src/testing/subprocess.h"

namespace {

using nimb::testing::RunSubprocess;
using nimb::testing::SubprocessResult;

// The long option names ("config", "state-dir") that the lines selected by
// `is_option_line` spell as "--name" after `text` is unescaped.
std::set<std::string> LongOptions(const std::string& text,
                                  bool (*is_option_line)(size_t index,
                                                         const std::vector<std::string>&)) {
  std::vector<std::string> lines = absl::StrSplit(absl::StrReplaceAll(text, {{"\\-", "-"}}), '\n');
  std::set<std::string> names;
  const std::regex long_option("--([a-z][a-z-]*)");
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!is_option_line(i, lines)) continue;
    std::smatch match;
    if (std::regex_search(lines[i], match, long_option)) names.insert(match[1]);
  }
  return names;
}

std::string PageSource() {
  std::ifstream in(NIMBD_SIM_MAN_PAGE);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ManPageTest, GroffFindsNothingToWarnAbout) {
  SubprocessResult r =
      RunSubprocess({"/usr/bin/env", "groff", "-man", "-ww", "-z", NIMBD_SIM_MAN_PAGE});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
}

TEST(ManPageTest, DescribesTheOptionsOfHelp) {
  SubprocessResult help = RunSubprocess({NIMBD_SIM_PATH, "--help"});
  ASSERT_EQ(help.exit_code, 0) << help.err;
  // A flag line of help: "  -h, --help ..." or "      --config string ...".
  std::set<std::string> in_help = LongOptions(help.out, [](size_t i, const auto& lines) {
    return lines[i].starts_with("  -") || lines[i].starts_with("      --");
  });
  // An option of the page is the line after each ".TP".
  std::set<std::string> on_page = LongOptions(
      PageSource(), [](size_t i, const auto& lines) { return i > 0 && lines[i - 1] == ".TP"; });
  EXPECT_TRUE(in_help.contains("state-dir"));
  EXPECT_EQ(on_page, in_help);
}

// The sections that apply to a daemon, in the usual order: how it ends,
// what it keeps on disk, and how it is started.
TEST(ManPageTest, HasExitStatusFilesAndExamples) {
  const std::string page = PageSource();
  size_t last = 0;
  for (const char* section :
       {".SH DESCRIPTION", ".SH OPTIONS", ".SH EXIT STATUS", ".SH FILES", ".SH EXAMPLES"}) {
    size_t at = page.find(std::string("\n") + section + "\n");
    ASSERT_NE(at, std::string::npos) << section << "\n" << page;
    EXPECT_GT(at, last) << section;
    last = at;
  }
  EXPECT_NE(page.find("nimbd\\-sim \\-\\-config alpha/machine.yaml \\-\\-fleet"), std::string::npos)
      << page;
}

}  // namespace
