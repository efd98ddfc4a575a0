// Shell completion as users get it: the scripts that nimbctl prints, loaded
// into real bash, fish and zsh, completing command lines through the binary.
// One table of lines and their candidates serves all three shells.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "src/testing/nimbctl.h"
#include "src/testing/subprocess.h"
#include "src/testing/temp_dir.h"

namespace {

using nimb::testing::RunSubprocess;
using nimb::testing::SubprocessOptions;
using nimb::testing::SubprocessResult;

// What a line completes to beyond listed words: the shell's own file or
// directory names (zsh is asked for them through _files).
enum class Names { kNone, kFiles, kDirectories };

struct Case {
  // "$CFG" stands for the test's client configuration, "$DIR" for its
  // directory.
  std::string line;
  std::vector<std::string> expected;
  Names names = Names::kNone;
  std::string nimbconfig = "";  // NIMBCONFIG, if set
};

class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Write("cfg", R"(context: beta
contexts:
  alpha:
    endpoints: [10.0.0.1:50000, 10.0.0.2]
  beta:
    endpoints: [10.0.0.9]
    nodes: [node-2, node-1]
)");
    Write("other-cfg", "context: gamma\ncontexts:\n  gamma:\n    endpoints: [g]\n");
    Write("broken-cfg", "contexts: [\n");
    Write("machine.yaml", "");
    std::filesystem::create_directory(dir_ + "/outdir");
    for (const char* shell : {"bash", "fish", "zsh"}) {
      SubprocessResult script = Nimbctl({"completion", shell});
      ASSERT_EQ(script.exit_code, 0) << script.err;
      Write(absl::StrCat("script.", shell), script.out);
    }
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
  }

  SubprocessOptions Options(const std::string& nimbconfig = "") {
    SubprocessOptions options;
    options.working_directory = dir_;
    options.env.emplace("HOME", dir_ + "/outdir");
    if (nimbconfig.empty()) {
      options.env.emplace("NIMBCONFIG", std::nullopt);
    } else {
      options.env.emplace("NIMBCONFIG", dir_ + "/" + nimbconfig);
    }
    std::string bin = std::filesystem::path(NIMBCTL_PATH).parent_path();
    options.env.emplace("PATH", absl::StrCat(bin, ":", getenv("PATH")));
    return options;
  }

  SubprocessResult Nimbctl(std::vector<std::string> args, const std::string& nimbconfig = "") {
    return nimb::testing::RunNimbctl(std::move(args), Options(nimbconfig));
  }

  // The words of a line split at blanks; a trailing blank starts an empty
  // word, the one being completed.
  std::vector<std::string> Words(const std::string& line) {
    return absl::StrSplit(absl::StrReplaceAll(line, {{"$CFG", dir_ + "/cfg"}, {"$DIR", dir_}}),
                          ' ');
  }

  static std::string Quoted(const std::vector<std::string>& words) {
    std::vector<std::string> quoted;
    for (const std::string& w : words) {
      quoted.push_back("'" + absl::StrReplaceAll(w, {{"'", "'\\''"}}) + "'");
    }
    return absl::StrJoin(quoted, " ");
  }

  // The candidates a shell offers, sorted, without descriptions.
  std::vector<std::string> Run(const std::string& shell, const std::vector<std::string>& argv,
                               const std::string& nimbconfig) {
    SubprocessResult r = RunSubprocess(argv, Options(nimbconfig));
    EXPECT_EQ(r.exit_code, 0) << shell << ": " << r.err;
    EXPECT_EQ(r.err, "") << shell;
    std::vector<std::string> candidates;
    for (absl::string_view line : absl::StrSplit(r.out, '\n', absl::SkipEmpty())) {
      std::string word(line.substr(0, line.find('\t')));
      if (word.size() > 1 && word.back() == '/') word.pop_back();
      candidates.push_back(word);
    }
    std::sort(candidates.begin(), candidates.end());
    return candidates;
  }

  std::vector<std::string> Bash(const std::vector<std::string>& words,
                                const std::string& nimbconfig) {
    std::string program = absl::StrCat("source ", dir_, "/script.bash; COMP_WORDS=(", Quoted(words),
                                       "); COMP_CWORD=", words.size() - 1,
                                       "; _nimbctl_complete; printf '%s\\n' \"${COMPREPLY[@]}\"");
    return Run("bash", {"/usr/bin/env", "bash", "--norc", "-c", program}, nimbconfig);
  }

  std::vector<std::string> Fish(const std::vector<std::string>& words,
                                const std::string& nimbconfig) {
    std::string program = absl::StrCat("source ", dir_, "/script.fish; complete -C \"",
                                       absl::StrJoin(words, " "), "\"");
    std::vector<std::string> candidates =
        Run("fish", {"/usr/bin/env", "fish", "--no-config", "-c", program}, nimbconfig);
    // fish replaces the whole word, so after "--flag=" its candidates carry
    // the flag part; the table lists what follows it, as bash inserts.
    const std::string& current = words.back();
    if (current.starts_with("-") && current.find('=') != std::string::npos) {
      const std::string flag = current.substr(0, current.find('=') + 1);
      for (std::string& candidate : candidates) {
        EXPECT_TRUE(candidate.starts_with(flag)) << candidate;
        if (candidate.starts_with(flag)) candidate.erase(0, flag.size());
      }
    }
    return candidates;
  }

  // zsh's completion system needs a terminal; its two entry points that the
  // script calls, _describe and _files, are replaced by functions that print
  // what they are given, and compdef by a no-op.
  std::vector<std::string> Zsh(const std::vector<std::string>& words,
                               const std::string& nimbconfig) {
    std::string program = absl::StrCat(
        "compdef() { :; }; source ", dir_, "/script.zsh; ",
        R"(_describe() { local name=${@[-1]}; local item; )",
        R"(for item in "${(@P)name}"; do local w=${item//\\:/$'\x01'}; w=${w%%:*}; )",
        R"(print -r -- "${w//$'\x01'/:}"; done; }; )",
        R"(_files() { print -r -- "<files${1:+ $1}${IPREFIX:+ after $IPREFIX}>"; }; )", "words=(",
        Quoted(words), "); CURRENT=", words.size(),
        "; PREFIX=${words[CURRENT]}; IPREFIX=; _nimbctl || print -r -- '<no matches>'");
    return Run("zsh", {"/usr/bin/env", "zsh", "-f", "-c", program}, nimbconfig);
  }

  nimb::testing::TempDir temp_{"nimbctl-completion"};
  const std::string dir_ = temp_.path();
};

TEST_F(CompletionTest, EveryShellCompletesThroughTheBinary) {
  const std::vector<std::string> none;
  const Case cases[] = {
      {"nimbctl st", {"status"}},
      {"nimbctl k", {"k3s", "kubeconfig"}},
      {"nimbctl k3s ", {"status"}},
      {"nimbctl completion ", {"bash", "fish", "zsh"}},
      {"nimbctl logs ", {"dmesg", "k3s", "nimbd"}},
      {"nimbctl logs --follow n", {"nimbd"}},
      {"nimbctl logs nimbd ", none},
      {"nimbctl apply-config --mode ", {"auto", "staged"}},
      {"nimbctl gen config --install-mode o", {"online"}},
      {"nimbctl status --ti", {"--timeout"}},
      {"nimbctl gen config --in", {"--insecure", "--install-mode", "--interface"}},
      {"nimbctl --config $CFG --context ", {"alpha", "beta"}},
      {"nimbctl --context ", {"gamma"}, Names::kNone, "other-cfg"},
      {"nimbctl --config $CFG --context ", {"alpha", "beta"}, Names::kNone, "other-cfg"},
      {"nimbctl --config $CFG status -n ", {"node-1", "node-2"}},
      {"nimbctl --config $CFG --context alpha status -e ", {"10.0.0.1:50000", "10.0.0.2"}},
      {"nimbctl --context ", none},
      {"nimbctl --config $DIR/broken-cfg --context ", none},
      {"nimbctl --config $CFG --context ", {"alpha", "beta"}, Names::kNone, "broken-cfg"},
      {"nimbctl --context ", none, Names::kNone, "broken-cfg"},
      {"nimbctl validate config -f mach", {"machine.yaml"}, Names::kFiles},
      {"nimbctl --config mach", {"machine.yaml"}, Names::kFiles},
      {"nimbctl gen config -o ou", {"outdir"}, Names::kDirectories},
      {"nimbctl apply-config --mode=", {"auto", "staged"}},
      {"nimbctl apply-config --mode=st", {"staged"}},
      {"nimbctl gen config --install-mode=o", {"online"}},
      {"nimbctl --config $CFG --context=", {"alpha", "beta"}},
      {"nimbctl validate config --file=mach", {"machine.yaml"}, Names::kFiles},
      {"nimbctl gen config --output-dir=ou", {"outdir"}, Names::kDirectories},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + (c.nimbconfig.empty() ? "" : " with NIMBCONFIG=" + c.nimbconfig));
    std::vector<std::string> words = Words(c.line);
    EXPECT_EQ(Bash(words, c.nimbconfig), c.expected) << "bash";
    EXPECT_EQ(Fish(words, c.nimbconfig), c.expected) << "fish";
    std::vector<std::string> zsh = c.expected;
    // zsh is asked for names of the value alone, the flag part set aside.
    const size_t equals =
        words.back().starts_with("-") ? words.back().find('=') : std::string::npos;
    const std::string after =
        equals == std::string::npos ? "" : " after " + words.back().substr(0, equals + 1);
    if (c.names == Names::kFiles) zsh = {"<files" + after + ">"};
    if (c.names == Names::kDirectories) zsh = {"<files -/" + after + ">"};
    if (zsh.empty()) zsh = {"<no matches>"};
    EXPECT_EQ(Zsh(words, c.nimbconfig), zsh) << "zsh";
  }
}

// bash splits "host:port" at the colon; the candidate must replace only
// what follows it, or accepting it would repeat the host.
TEST_F(CompletionTest, BashCompletesAfterAColonOrEquals) {
  std::string cfg = dir_ + "/cfg";
  EXPECT_EQ(
      Bash({"nimbctl", "--config", cfg, "--context", "alpha", "-e", "10.0.0.1", ":", "5"}, ""),
      std::vector<std::string>{"50000"});
  EXPECT_EQ(Bash({"nimbctl", "apply-config", "--mode", "=", "st"}, ""),
            std::vector<std::string>{"staged"});
}

// Patterns are written in quotes, so a quote is often open where the
// candidates are asked for; the program sees the words without quotes.
TEST_F(CompletionTest, BashCompletesAQuotedWord) {
  const std::string cfg = dir_ + "/cfg";
  EXPECT_EQ(Bash({"nimbctl", "--config", cfg, "status", "--context", "'al"}, ""),
            std::vector<std::string>{"alpha"});
  EXPECT_EQ(Bash({"nimbctl", "--config", cfg, "status", "--context", "\"b"}, ""),
            std::vector<std::string>{"beta"});
  EXPECT_EQ(Bash({"nimbctl", "--config", "'" + cfg + "'", "status", "-n", "'node-"}, ""),
            (std::vector<std::string>{"node-1", "node-2"}));
}

TEST_F(CompletionTest, HiddenCommandIsQuietAndUnlisted) {
  for (const auto& [args, nimbconfig] :
       std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"__complete", "--context", ""}, "broken-cfg"},
           {{"__complete", "--config", "/nonexistent/cfg", "-n", ""}, ""},
           {{"__complete", "--timeout", "never", "--context", ""}, "other-cfg"},
           {{"__complete", "status", "--bogus", "extra", ""}, ""},
       }) {
    SubprocessResult r = Nimbctl(args, nimbconfig);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.ends_with(":0\n")) << r.out;
  }
  EXPECT_EQ(Nimbctl({"__complete", "--timeout", "never", "--context", ""}, "other-cfg").out,
            "gamma\n:0\n");
  SubprocessResult help = Nimbctl({"--help"});
  EXPECT_EQ(help.out.find("__complete"), std::string::npos);
  EXPECT_EQ(Nimbctl({"__complete", "__"}).out, ":0\n");
}

}  // namespace
