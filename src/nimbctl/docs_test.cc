// The man pages that the build renders from the command tree: one per
// command, free of groff warnings, and saying what --help says.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "src/testing/nimbctl.h"
#include "src/testing/subprocess.h"

namespace {

using nimb::testing::RunSubprocess;
using nimb::testing::SubprocessResult;

const std::filesystem::path kPages = std::filesystem::path(NIMBCTL_DOCS_DIR) / "man1";

// The page as man shows it, without hyphenation or adjustment.
std::string Rendered(const std::filesystem::path& page) {
  SubprocessResult r = RunSubprocess({"/usr/bin/env", "groff", "-man", "-Tascii", "-P-cbou",
                                      "-rLL=200n", "-dAD=l", "-rHY=0", page.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// Every command path of the tree, walked through --help.
void CollectCommands(const std::vector<std::string>& path, std::set<std::string>* pages) {
  std::vector<std::string> args = path;
  args.push_back("--help");
  SubprocessResult help = nimb::testing::RunNimbctl(args);
  ASSERT_EQ(help.exit_code, 0) << help.err;
  pages->insert(absl::StrJoin(path, "-").empty()
                    ? "nimbctl"
                    : absl::StrCat("nimbctl-", absl::StrJoin(path, "-")));
  size_t start = help.out.find("Available Commands:\n");
  if (start == std::string::npos) return;
  std::string list = help.out.substr(start, help.out.find("\n\n", start) - start);
  for (absl::string_view line : absl::StrSplit(list, '\n')) {
    if (!absl::StartsWith(line, "  ")) continue;
    std::string name(absl::StripLeadingAsciiWhitespace(line).substr(
        0, absl::StripLeadingAsciiWhitespace(line).find(' ')));
    if (path.empty() && name == "help") continue;
    std::vector<std::string> child = path;
    child.push_back(name);
    CollectCommands(child, pages);
  }
}

TEST(ManPagesTest, OnePagePerCommandAndCompressedCopies) {
  std::set<std::string> expected;
  CollectCommands({}, &expected);
  std::set<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(kPages)) {
    std::string name = entry.path().filename();
    if (name.ends_with(".1")) {
      found.insert(name.substr(0, name.size() - 2));
      EXPECT_TRUE(std::filesystem::exists(entry.path().string() + ".gz")) << name;
    }
  }
  EXPECT_EQ(found, expected);
  EXPECT_TRUE(found.contains("nimbctl-gen-config"));
  EXPECT_TRUE(found.contains("nimbctl-completion-zsh"));
}

TEST(ManPagesTest, GroffFindsNothingToWarnAbout) {
  for (const auto& entry : std::filesystem::directory_iterator(kPages)) {
    if (entry.path().extension() != ".1") continue;
    SubprocessResult r =
        RunSubprocess({"/usr/bin/env", "groff", "-man", "-ww", "-z", entry.path().string()});
    EXPECT_EQ(r.exit_code, 0) << entry.path();
    EXPECT_EQ(r.err, "") << entry.path();
  }
}

// Every flag of --help, with its help text and default, and every
// subcommand appear on the page as text.
TEST(ManPagesTest, PagesSayWhatHelpSays) {
  struct Case {
    std::vector<std::string> command;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {{},
       {"nimbctl - Manage nimb machines", "--cert-fingerprint string",
        "maintenance server SPKI SHA-256 fingerprint", "--timeout duration",
        "per-request timeout (default 30s)", "-e, --endpoints strings", "apply-config",
        "Apply a machine configuration"}},
      {{"gen", "config"},
       {"nimbctl-gen-config - Generate machine and admin client configurations",
        "nimbctl gen config [flags]", "-o, --output-dir string", "output directory (default \".\")",
        "--dhcp", "configure the network interface with DHCP (default true)", "GLOBAL OPTIONS",
        "--insecure", "nimbctl-gen(1)"}},
      {{"logs"},
       {"nimbctl logs <dmesg|k3s|nimbd> [flags]", "--tail uint32",
        "number of existing lines to read (default 100)", "-f, --follow"}},
      {{"k3s"}, {"nimbctl k3s [command]", "status", "Show k3s status", "nimbctl-k3s-status(1)"}},
  };
  for (const Case& c : cases) {
    std::string page = c.command.empty() ? "nimbctl" : "nimbctl-" + absl::StrJoin(c.command, "-");
    std::string text = Rendered(kPages / (page + ".1"));
    for (const std::string& expected : c.texts) {
      EXPECT_NE(text.find(expected), std::string::npos) << page << " lacks " << expected << "\n"
                                                        << text;
    }
  }
}

}  // namespace

namespace {

// The section titles of a rendered page, in order.
std::vector<std::string> Sections(const std::string& rendered) {
  std::vector<std::string> titles;
  for (absl::string_view line : absl::StrSplit(rendered, '\n')) {
    if (!line.empty() && absl::ascii_isupper(line[0]) && line == absl::AsciiStrToUpper(line) &&
        !absl::StartsWith(line, "NIMBCTL")) {
      titles.emplace_back(line);
    }
  }
  return titles;
}

// Every page teaches: the sections a reader looks for, in the usual order,
// the exit statuses, the environment and the files; the main commands show
// examples, and the program's page the road from gen config to status.
TEST(ManPagesTest, EveryPageHasTheSectionsAReaderLooksFor) {
  const std::set<std::string> with_examples = {
      "nimbctl",        "nimbctl-status",       "nimbctl-apply-config",
      "nimbctl-logs",   "nimbctl-gen-config",   "nimbctl-validate-config",
      "nimbctl-reboot", "nimbctl-config-merge", "nimbctl-diff-config"};
  for (const auto& entry : std::filesystem::directory_iterator(kPages)) {
    if (entry.path().extension() != ".1") continue;
    const std::string page = entry.path().stem();
    const std::string text = Rendered(entry.path());
    std::vector<std::string> sections = Sections(text);
    std::vector<std::string> expected = {"NAME",        "SYNOPSIS",    "DESCRIPTION", "OPTIONS",
                                         "EXIT STATUS", "ENVIRONMENT", "FILES"};
    if (with_examples.contains(page)) expected.push_back("EXAMPLES");
    std::vector<std::string> found;
    for (const std::string& title : sections) {
      if (std::find(expected.begin(), expected.end(), title) != expected.end()) {
        found.push_back(title);
      }
    }
    EXPECT_EQ(found, expected) << page << "\n" << text;
    for (const char* expected_text :
         {"0", "1", "2", "machine configuration is invalid", "NIMBCONFIG", "NO_COLOR",
          "~/.nimb/config", "~/.nimb/config.lock", "~/.nimb/config.bak"}) {
      EXPECT_NE(text.find(expected_text), std::string::npos) << page << " lacks " << expected_text;
    }
  }
  const std::string overview = Rendered(kPages / "nimbctl.1");
  size_t description = overview.find("DESCRIPTION");
  size_t gen = overview.find("\"nimbctl gen config\"", description);
  size_t merge = overview.find("\"nimbctl config merge", gen);
  size_t status = overview.find("\"nimbctl status\"", merge);
  EXPECT_TRUE(gen != std::string::npos && merge != std::string::npos &&
              status < overview.find("COMMANDS"))
      << overview;
}

// A command's page describes it at length, where --help keeps the one line
// it has always shown.
TEST(ManPagesTest, PagesDescribeAtLengthAndHelpKeepsItsLine) {
  struct Case {
    std::vector<std::string> command;
    std::string short_text;
  };
  for (const Case& c :
       {Case{{"status"}, "Show machine status"},
        Case{{"apply-config"}, "Apply a machine configuration"}, Case{{"config", "merge"}, ""}}) {
    std::vector<std::string> args = c.command;
    args.push_back("--help");
    SubprocessResult help = nimb::testing::RunNimbctl(args);
    ASSERT_EQ(help.exit_code, 0) << help.err;
    const std::string first_line = help.out.substr(0, help.out.find('\n'));
    if (!c.short_text.empty()) {
      EXPECT_EQ(first_line, c.short_text);
    }
    EXPECT_TRUE(help.out.starts_with(first_line + "\n\nUsage:\n")) << help.out;
    // Words as groff fills them, whatever blanks it adjusts with.
    std::string page = absl::StrJoin(
        absl::StrSplit(Rendered(kPages / ("nimbctl-" + absl::StrJoin(c.command, "-") + ".1")), ' ',
                       absl::SkipEmpty()),
        " ");
    const size_t description = page.find("DESCRIPTION");
    ASSERT_NE(description, std::string::npos) << page;
    EXPECT_GT(page.find("OPTIONS", description) - description, first_line.size() * 3) << page;
  }
}

}  // namespace
