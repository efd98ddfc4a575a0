/*
 * Runs whole command lines through small command trees and checks the returned error's wording,
 * the text written and the variables that the flags set. The fixture's actions, flag targets and
 * deferred builders write into its members, so a test calls Run and then reads what changed. An
 * Error converts to true when it holds a failure, so EXPECT_FALSE on a run means that the line was
 * accepted. Within one test the runs share a tree and its members: a command built by one line
 * stays built for the next. The tests outside the fixture build roots of their own for flag types
 * and man page sections that its tree lacks.
 */
#include "src/commandtree/command.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "absl/strings/str_join.h"

namespace nimb::commandtree {
namespace {

// A small tree shaped like nimbctl's: persistent flags on the root, a leaf
// without arguments, a leaf with exactly one, a group, required flags.
class CommandTest : public ::testing::Test {
 protected:
  // The body runs after all members below are initialized, so the defaults that AddFlag stores are
  // not overwritten by the member initializers.
  CommandTest() : root_("tool", "A tool") {
    root_.AddFlag(
        &endpoints_,
        {.name = "endpoints", .shorthand = 'e', .help = "API endpoints", .persistent = true});
    root_.AddFlag(&timeout_, {.name = "timeout",
                              .help = "timeout",
                              .default_value = absl::Seconds(30),
                              .persistent = true});
    root_.AddFlag(&insecure_, {.name = "insecure", .help = "insecure", .persistent = true});
    // Candidates computed from what the line typed before them.
    root_.CompleteFlag("endpoints", Completion::Computed([this] {
                         // The candidate carries the current timeout, which shows whether flags
                         // typed earlier were applied before the callback ran: after "--timeout
                         // 1m" it reads "x1m".
                         return std::vector<std::string>{"x" + absl::FormatDuration(timeout_), "y"};
                       }));
    // Built at once, unlike the two commands below, so it never appears in populated_. Its action
    // is set without a count and so refuses positional arguments.
    Command& status = root_.AddCommand("status", "Show status");
    status.SetAction([this](const CommandEnv&) {
      ran_ = "status";
      return Error();
    });
    // The other commands are built when first needed, as the program's are.
    root_.AddCommand("logs <a|b>", "Read logs", [this](Command& logs) {
      // Each build leaves one entry, so a test can tell both the order of building and whether a
      // command was built twice.
      populated_.push_back("logs");
      logs.AddFlag(
          &tail_,
          {.name = "tail", .help = "tail", .default_value = 100, .limit = "at most 500 lines"});
      logs.AddFlag(&follow_, {.name = "follow", .shorthand = 'f', .help = "follow"});
      logs.CompleteArgs(Completion::Words({"a", "b"}));
      logs.SetAction(
          [this](const CommandEnv& env) {
            // args[0] exists because the count of 1 given to SetAction makes any other number of
            // arguments fail before the action.
            ran_ = "logs " + env.args[0];
            return Error();
          },
          1);
    });
    root_.AddCommand("gen", "Generate", [this](Command& group) {
      populated_.push_back("gen");
      // Added inside gen's own builder, so config can only be found once gen has been populated.
      Command& config = group.AddCommand("config", "Generate config");
      config.AddFlag(&name_, {.name = "name", .help = "name"});
      config.AddFlag(&cluster_, {.name = "cluster", .help = "cluster"});
      config.AddFlag(&dhcp_, {.name = "dhcp", .help = "dhcp", .default_value = true});
      config.AddFlag(&output_, {.name = "output", .shorthand = 'o', .help = "output"});
      config.CompleteFlag("output", Completion::Directories());
      // Marked in the order name, cluster, the reverse of the alphabet, so that the error listing
      // them sorted can be told from one listing them as marked.
      config.MarkRequired("name");
      config.MarkRequired("cluster");
      config.SetAction([this](const CommandEnv&) {
        ran_ = "gen config";
        return Error();
      });
    });
  }

  Error Run(std::vector<std::string> args) {
    // Only the output is emptied here. ran_ and populated_ keep what earlier runs wrote, so a test
    // that expects no action after a successful run clears ran_ first.
    out_.str("");
    return root_.Execute(args, in_, out_, err_);
  }

  // The tree holds the addresses of the members below and callbacks that capture the fixture, so
  // they must stay in place for as long as lines are run.
  Command root_;
  std::vector<std::string> endpoints_;
  absl::Duration timeout_;
  bool insecure_ = false;
  // Holds 0 until logs is populated, when AddFlag stores the default of 100.
  uint32_t tail_ = 0;
  bool follow_ = false;
  std::string output_;
  std::string name_, cluster_;
  bool dhcp_ = false;
  std::string ran_;
  std::vector<std::string> populated_;
  std::istringstream in_;
  std::ostringstream out_, err_;
};

TEST_F(CommandTest, GlobalFlagsBeforeAndAfterCommandAccumulate) {
  // "a,b" is split at the comma into two endpoints, and the "c" given after the command name is
  // appended rather than replacing them. 1m30s is 90 seconds.
  EXPECT_FALSE(
      Run({"-e", "a,b", "status", "--endpoints", "c", "--timeout", "1m30s", "--insecure"}));
  EXPECT_EQ(ran_, "status");
  EXPECT_EQ(endpoints_, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(timeout_, absl::Seconds(90));
  EXPECT_TRUE(insecure_);
}

// A deferred command is built once, and only when a line, help or
// completion reaches it; the parent's help and candidates need only its name
// and short text.
TEST_F(CommandTest, DeferredCommandsAreBuiltWhenReached) {
  EXPECT_FALSE(Run({"status"}));
  EXPECT_FALSE(Run({"--help"}));
  EXPECT_NE(out_.str().find("  logs        Read logs\n"), std::string::npos) << out_.str();
  // Completing "l" at the root needs only the names of its commands, so logs is offered without
  // being built.
  EXPECT_FALSE(Run({"__complete", "l"}));
  EXPECT_EQ(populated_, std::vector<std::string>{});
  EXPECT_FALSE(Run({"logs", "a", "--tail", "5"}));
  EXPECT_FALSE(Run({"logs", "b"}));
  // The path to config leads through gen, so help has to populate gen to find it.
  EXPECT_FALSE(Run({"help", "gen", "config"}));
  EXPECT_NE(out_.str().find("--cluster string"), std::string::npos) << out_.str();
  // Two lines named logs but it appears once: the second run reused the flags and action of the
  // first.
  EXPECT_EQ(populated_, (std::vector<std::string>{"logs", "gen"}));
}

TEST_F(CommandTest, ManPagesBuildEveryDeferredCommand) {
  std::string pages;
  for (const Command::ManPage& page : root_.ManPages("1.0")) pages += page.text;
  // Roff text writes a hyphen as a backslash and a hyphen, so the page holds "\-\-tail" rather
  // than "--tail".
  EXPECT_NE(pages.find("\\-\\-tail"), std::string::npos);
  EXPECT_NE(pages.find("\\-\\-cluster"), std::string::npos);
  EXPECT_EQ(populated_, (std::vector<std::string>{"logs", "gen"}));
}

// A bound follows the default, and the help text stays as declared.
TEST_F(CommandTest, ALimitFollowsTheDefaultInHelpAndManPages) {
  EXPECT_FALSE(Run({"logs", "--help"}));
  EXPECT_NE(out_.str().find(" tail (default 100); at most 500 lines\n"), std::string::npos)
      << out_.str();
  std::string pages;
  for (const Command::ManPage& page : root_.ManPages("1.0")) pages += page.text;
  EXPECT_NE(pages.find("tail (default 100); at most 500 lines\n"), std::string::npos) << pages;
}

TEST_F(CommandTest, NegativeAndFractionalDurations) {
  EXPECT_FALSE(Run({"status", "--timeout=-1s"}));
  EXPECT_EQ(timeout_, absl::Seconds(-1));
  EXPECT_FALSE(Run({"status", "--timeout", "1.5h"}));
  EXPECT_EQ(timeout_, absl::Minutes(90));
  EXPECT_TRUE(Run({"status", "--timeout", "soon"}));
  // absl::ParseDuration accepts "inf" as an infinite duration, so the flag has to refuse it
  // itself.
  EXPECT_TRUE(Run({"status", "--timeout", "inf"}));
  // Durations are 64-bit counts of nanoseconds.
  EXPECT_FALSE(Run({"status", "--timeout", "2562047h"}));
  // The largest 64-bit count of nanoseconds is about 2562047.79 hours: 2562047h fits, and one hour
  // more overflows in either direction.
  EXPECT_TRUE(Run({"status", "--timeout", "2562048h"}));
  EXPECT_TRUE(Run({"status", "--timeout=-2562048h"}));
}

// Days only where the flag takes them, first and counted as 24 hours; its
// default is shown in days.
TEST(DurationDaysTest, AFlagThatTakesDaysReadsThem) {
  Command root("tool", "A tool");
  absl::Duration ttl, timeout;
  Command& issue = root.AddCommand("issue", "Issue");
  issue.AddFlag(&ttl,
                {.name = "ttl", .help = "ttl", .default_value = absl::Hours(8760), .days = true});
  issue.AddFlag(&timeout, {.name = "timeout", .help = "timeout"});
  issue.SetAction([](const CommandEnv&) { return Error(); });
  std::istringstream in;
  std::ostringstream out, err;
  // 1.5d and 1d12h both come to 36 hours. 106751d is 2562024h, the last whole day within 64-bit
  // nanoseconds; 106752d would be 2562048h and is refused. The other refusals are a unit without a
  // number, a sign after the days, and days that are not first or come twice.
  struct Case {
    std::string value;
    std::optional<absl::Duration> ttl;  // nullopt: refused
  } cases[] = {
      {"30d", absl::Hours(720)},         {"1d12h", absl::Hours(36)},   {"1.5d", absl::Hours(36)},
      {"-2d", absl::Hours(-48)},         {"0d", absl::ZeroDuration()}, {"8h", absl::Hours(8)},
      {"106751d", absl::Hours(2562024)}, {"106752d", std::nullopt},    {"d", std::nullopt},
      {"1d-1h", std::nullopt},           {"12hd", std::nullopt},       {"1d1d", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The value is a separate word, so "-2d" also checks that a leading dash does not turn it into
    // a flag.
    Error parsed = root.Execute({"issue", "--ttl", c.value}, in, out, err);
    EXPECT_EQ(!parsed, c.ttl.has_value()) << parsed.message();
    if (c.ttl) {
      EXPECT_EQ(ttl, *c.ttl);
    }
  }
  EXPECT_EQ(root.Execute({"issue", "--timeout", "1d"}, in, out, err).message(),
            "invalid argument \"1d\" for \"--timeout\" flag: invalid duration \"1d\"");
  // The default was declared as 8760 hours, which is 365 times 24, and is shown as 365d.
  ASSERT_FALSE(root.Execute({"issue", "--help"}, in, out, err));
  EXPECT_NE(out.str().find("(default 365d)"), std::string::npos) << out.str();
}

TEST_F(CommandTest, StrayArgumentIsUnknownCommand) {
  EXPECT_EQ(Run({"status", "extra"}).message(), "unknown command \"extra\" for \"tool status\"");
  EXPECT_EQ(Run({"bogus"}).message(), "unknown command \"bogus\" for \"tool\"");
  EXPECT_EQ(Run({"gen", "bogus"}).message(), "unknown command \"bogus\" for \"tool gen\"");
  // A later word that names another command is a stray argument too.
  EXPECT_EQ(Run({"status", "gen"}).message(), "unknown command \"gen\" for \"tool status\"");
  // status is a command of the root, not of gen, so the lookup below gen must not find it.
  EXPECT_EQ(Run({"gen", "status"}).message(), "unknown command \"status\" for \"tool gen\"");
  EXPECT_EQ(Run({"status", "--", "gen"}).message(), "unknown command \"gen\" for \"tool status\"");
  // No test line above was accepted, so no action may have left its name.
  EXPECT_EQ(ran_, "");
}

TEST_F(CommandTest, ExactArgumentCount) {
  EXPECT_FALSE(Run({"logs", "a", "--tail", "5"}));
  EXPECT_EQ(ran_, "logs a");
  EXPECT_EQ(tail_, 5u);
  EXPECT_EQ(Run({"logs"}).message(), "accepts 1 arg(s), received 0");
  // Once logs is selected, "status" is just its second argument and no longer names a command.
  EXPECT_EQ(Run({"logs", "a", "status"}).message(), "accepts 1 arg(s), received 2");
  EXPECT_TRUE(Run({"logs", "a", "--tail", "-1"}));
  // 4294967296 is 2 to the power of 32, one more than the uint32_t target can hold; it must fail
  // rather than wrap to 0.
  EXPECT_TRUE(Run({"logs", "a", "--tail", "4294967296"}));
}

TEST_F(CommandTest, UnknownFlags) {
  EXPECT_EQ(Run({"status", "--bogus"}).message(), "unknown flag: --bogus");
  EXPECT_EQ(Run({"status", "-x"}).message(), "unknown shorthand flag: 'x' in -x");
}

TEST_F(CommandTest, RequiredFlagsSortedAndEmptyCounts) {
  EXPECT_EQ(Run({"gen", "config"}).message(), "required flag(s) \"cluster\", \"name\" not set");
  EXPECT_EQ(Run({"gen", "config", "--cluster", "c"}).message(),
            "required flag(s) \"name\" not set");
  // Covers both ways to give an empty value, as a word of its own and after the equals sign. Being
  // given is what counts, not the value.
  Error err = Run({"gen", "config", "--cluster", "", "--name="});
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(ran_, "gen config");
}

TEST_F(CommandTest, MalformedFlagValues) {
  EXPECT_EQ(Run({"status", "--timeout"}).message(), "flag needs an argument: --timeout");
  // The line also lacks both required flags, yet the bad value is what gets reported.
  EXPECT_EQ(Run({"gen", "config", "--dhcp=maybe"}).message(),
            "invalid argument \"maybe\" for \"--dhcp\" flag: invalid value");
}

TEST_F(CommandTest, BoolFlagTakesExplicitValue) {
  const std::pair<std::string, bool> accepted[] = {
      {"--dhcp=false", false}, {"--dhcp=0", false}, {"--dhcp=F", false}, {"--dhcp=FALSE", false},
      {"--dhcp", true},        {"--dhcp=1", true},  {"--dhcp=t", true},  {"--dhcp=True", true},
  };
  for (const auto& [arg, value] : accepted) {
    // Starts from the opposite value, so a line that left the target alone would fail the
    // comparison.
    dhcp_ = !value;
    Error err = Run({"gen", "config", "--cluster", "c", "--name", "n", arg});
    EXPECT_FALSE(err) << arg << ": " << err.message();
    EXPECT_EQ(dhcp_, value) << arg;
  }
  // CLI11's own flag parsing takes words such as "yes" and "on"; here they are refused. Case
  // matters too: "True" is accepted above, "tRUE" is not.
  for (std::string value : {"", "no", "yes", "on", "off", "2", "tRUE"}) {
    EXPECT_EQ(Run({"gen", "config", "--cluster", "c", "--name", "n", "--dhcp=" + value}).message(),
              "invalid argument \"" + value + "\" for \"--dhcp\" flag: invalid value");
  }
}

TEST_F(CommandTest, ShortFlagValueAfterEquals) {
  // The equals sign after a shorthand is not part of the value. "-e=" adds nothing to this
  // comma-split list, and "-ec" carries its value without a separator.
  EXPECT_FALSE(Run({"-e=a,b", "status", "-e=", "-ec"}));
  EXPECT_EQ(endpoints_, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(Run({"logs", "a", "-f=false"}));
  EXPECT_FALSE(follow_);
  EXPECT_FALSE(Run({"logs", "a", "-f=t"}));
  EXPECT_TRUE(follow_);
  // The error names the long flag even though the line used the shorthand.
  EXPECT_EQ(Run({"logs", "a", "-f=maybe"}).message(),
            "invalid argument \"maybe\" for \"--follow\" flag: invalid value");
  EXPECT_FALSE(Run({"gen", "config", "--cluster=c", "--name", "n", "-o=out"}));
  EXPECT_EQ(output_, "out");
}

TEST_F(CommandTest, FlagValuesThatLookLikeFlags) {
  // The word after a flag that needs a value is taken as that value, whatever it looks like. Here
  // "--" becomes an endpoint and does not end the flags.
  EXPECT_FALSE(Run({"status", "--timeout", "-1s", "-e", "--"}));
  EXPECT_EQ(timeout_, absl::Seconds(-1));
  EXPECT_EQ(endpoints_, std::vector<std::string>{"--"});
  EXPECT_FALSE(Run({"gen", "config", "--cluster", "-", "--name", "n", "-o", "-"}));
  EXPECT_EQ(cluster_, "-");
  EXPECT_EQ(output_, "-");
}

TEST_F(CommandTest, WordsAfterDoubleDashArePositional) {
  EXPECT_FALSE(Run({"logs", "--tail", "1", "--", "-x"}));
  EXPECT_EQ(ran_, "logs -x");
  EXPECT_EQ(Run({"status", "--", "extra"}).message(),
            "unknown command \"extra\" for \"tool status\"");
  ran_.clear();
  // After "--" the word config no longer selects the command below gen. gen has no action, so its
  // help is printed and the run succeeds.
  EXPECT_FALSE(Run({"gen", "--", "config"}));
  EXPECT_EQ(ran_, "");
  EXPECT_NE(out_.str().find("Usage:"), std::string::npos);
}

TEST_F(CommandTest, HelpGoesToOutputWithoutRunning) {
  // Covers the ways to reach help: asking by flag or by the help command, and naming a command
  // that has no action, the bare root included.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"--help"}, {"-h"}, {"gen"}, {"status", "-h"}, {"help"}, {"help", "status"}}) {
    ran_.clear();
    EXPECT_FALSE(Run(args));
    EXPECT_EQ(ran_, "");
    EXPECT_NE(out_.str().find("Usage:"), std::string::npos);
  }
  EXPECT_FALSE(Run({}));
  std::string help = out_.str();
  // Commands are listed sorted by name.
  EXPECT_LT(help.find("  completion"), help.find("  gen"));
  // The fixture adds status, logs and gen in that order, and completion and help come from the
  // tree itself, so this order can only come from sorting.
  EXPECT_LT(help.find("  gen"), help.find("  help"));
  EXPECT_LT(help.find("  logs"), help.find("  status"));
}

// The scripts hold no words of their own: they ask the program.
TEST_F(CommandTest, CompletionScriptsAskTheProgram) {
  for (const std::string shell : {"bash", "fish", "zsh"}) {
    EXPECT_FALSE(Run({"completion", shell}));
    EXPECT_NE(out_.str().find(" __complete "), std::string::npos) << shell;
    // A script that listed the commands itself would contain this name.
    EXPECT_EQ(out_.str().find("status"), std::string::npos) << shell;
    EXPECT_NE(out_.str().find("tool"), std::string::npos) << shell;
  }
}

TEST_F(CommandTest, CompletionWalksTheLine) {
  struct Case {
    // The line after the program name; the last word is the one being completed, and an empty one
    // asks for everything that fits there.
    std::vector<std::string> words;
    std::string candidates;
  };
  // Candidates replace the whole word, so typed text comes back in front: "q," yields "q,x2s" and
  // "-ex" yields "-ex1h". In that last line the invalid second timeout is passed over and the 1h
  // before it stands. logs offers a and b until its single argument is given, even after "--",
  // while --tail has no completion and offers nothing.
  const Case cases[] = {
      {{"st"}, "status\tShow status\n:0\n"},
      {{"gen", ""}, "config\tGenerate config\n:0\n"},
      {{"logs", "--tail", "5", ""}, "a\nb\n:0\n"},
      {{"logs", "--tail", ""}, ":0\n"},
      {{"logs", "a", ""}, ":0\n"},
      {{"logs", "--", ""}, "a\nb\n:0\n"},
      {{"logs", "--f"}, "--follow\tfollow\n:0\n"},
      {{"logs", "-"},
       "--tail\ttail\n--follow\tfollow\n-f\tfollow\n--endpoints\tAPI endpoints\n"
       "-e\tAPI endpoints\n--timeout\ttimeout\n--insecure\tinsecure\n"
       "--help\thelp for logs\n:0\n"},
      {{"--timeout", "1m", "status", "-e", ""}, "x1m\ny\n:0\n"},
      {{"--timeout=2s", "-e", "q,"}, "q,x2s\nq,y\n:0\n"},
      {{"--timeout", "1h", "--timeout", "bad", "-ex"}, "-ex1h\n:0\n"},
      {{"status", "--endpoints=y"}, "--endpoints=y\n:0\n"},
      {{"gen", "config", "-o", "x"}, ":2\n"},
      {{"gen", "config", "--output=x"}, ":2\n"},
      {{"status", "extra", ""}, ":0\n"},
      {{},
       "completion\tGenerate the autocompletion script for the specified shell\n"
       "gen\tGenerate\nhelp\tHelp about any command\nlogs\tRead logs\n"
       "status\tShow status\n:0\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.words;
    args.insert(args.begin(), "__complete");
    EXPECT_FALSE(Run(args));
    // Compares the entire output, so order counts: commands are sorted by name, but flags come in
    // the order added, the command's own before the persistent ones and --help last.
    EXPECT_EQ(out_.str(), c.candidates) << absl::StrJoin(c.words, " ");
  }
}

// The types that only a few commands use: a bounded whole number, and a
// list whose values are kept whole.
TEST(AddFlagTest, BoundedNumbersAndWholeValueLists) {
  Command root("tool", "A tool");
  int parallel = 0;
  // Must be gone as soon as the flag is added, before any line is parsed, since AddFlag stores the
  // default, here an empty list.
  std::vector<std::string> labels = {"stale"};
  Command& run = root.AddCommand("run", "Run");
  run.AddFlag(&parallel,
              {.name = "parallel", .help = "at once", .default_value = 4, .min = 1, .max = 8});
  run.AddFlag(&labels,
              {.name = "label", .shorthand = 'l', .help = "labels", .split_at_commas = false});
  run.SetAction([](const CommandEnv&) { return Error(); });
  EXPECT_EQ(parallel, 4);
  EXPECT_TRUE(labels.empty());

  std::istringstream in;
  std::ostringstream out, err;
  EXPECT_FALSE(
      root.Execute({"run", "--parallel", "8", "-l", "a,b", "--label=", "-lc"}, in, out, err));
  EXPECT_EQ(parallel, 8);
  // Kept whole, "a,b" is one label, and the empty value of "--label=" is an entry too, unlike in a
  // list split at commas.
  EXPECT_EQ(labels, (std::vector<std::string>{"a,b", "", "c"}));
  // Both bounds are inclusive, so 0 and 9 are the nearest refusals. "+2" and "1.0" fail for their
  // form although their values lie within the range.
  for (std::string value : {"0", "9", "-1", "+2", "1.0", ""}) {
    EXPECT_EQ(root.Execute({"run", "--parallel", value}, in, out, err).message(),
              "invalid argument \"" + value +
                  "\" for \"--parallel\" flag: must be a whole number "
                  "from 1 to 8");
  }
  EXPECT_FALSE(root.Execute({"run", "--help"}, in, out, err));
  EXPECT_NE(out.str().find("      --parallel int        at once (default 4)\n"), std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("  -l, --label stringArray   labels\n"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace nimb::commandtree

namespace nimb::commandtree {
namespace {

// The root's sections go on every page after the options, a command's
// examples on its own page only, all in roff's literal form.
TEST(ManPagesTest, SectionsOnEveryPageExamplesOnTheirOwn) {
  Command root("tool", "Do things");
  // The hyphen in "bad-input" is there to show that the explanations are escaped for roff as well.
  root.AddManSection({"EXIT STATUS", {{"0", "done"}, {"2", "bad-input"}}});
  Command& run = root.AddCommand("run", "Run it");
  run.SetAction([](const CommandEnv&) { return Error(); });
  run.AddExample("Run quickly:", "tool run --fast");
  for (const Command::ManPage& page : root.ManPages("1.0")) {
    // If the section were missing, find would return npos, the largest size_t, and the order check
    // below would fail.
    size_t options = page.text.find(".SH OPTIONS\n");
    size_t status =
        page.text.find(".SH EXIT STATUS\n.TP\n\\fB0\\fR\ndone\n.TP\n\\fB2\\fR\nbad\\-input\n");
    ASSERT_NE(status, std::string::npos) << page.file_name << "\n" << page.text;
    EXPECT_LT(options, status) << page.file_name;
    // The .nf and .fi requests switch off line filling around the command, so it is shown as
    // typed.
    size_t examples = page.text.find(
        ".SH EXAMPLES\n.PP\nRun quickly:\n.PP\n.RS 4\n.nf\ntool run \\-\\-fast\n.fi\n.RE\n");
    if (page.file_name == "tool-run.1") {
      // Missing examples would give npos and pass this check, but then fail the next one, as npos
      // is less than no position.
      EXPECT_GT(examples, status) << page.text;
      EXPECT_LT(examples, page.text.find(".SH SEE ALSO")) << page.text;
    } else {
      EXPECT_EQ(examples, std::string::npos) << page.file_name;
    }
  }
}

}  // namespace
}  // namespace nimb::commandtree
