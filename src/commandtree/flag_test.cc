// Checks of flag values that run once the line has proven well formed:
// choices, final checks and a command's own checks, and what completion
// offers for a choice.
#include <gtest/gtest.h>

#include <sstream>

#include "absl/strings/str_join.h"
#include "src/commandtree/command.h"

namespace nimb::commandtree {
namespace {

// "show ITEM" with two choices declared output first, a number with a
// final check and a check of the positional argument added before them;
// the refusals are reported check of ITEM first, then --tail, --color,
// --output. One tree per line, as in a run of the program: values stay in
// the flags' variables.
class ShowTree {
 public:
  ShowTree() : root_("tool", "A tool") {
    Command& show = root_.AddCommand("show ITEM", "Show an item");
    show.AddCheck([](const CommandEnv& env) {
      return env.args[0] == "item" ? Error() : Error::New("invalid item \"" + env.args[0] + "\"");
    });
    show.AddFlag(&output_, {.name = "output",
                            .shorthand = 'o',
                            .help = "output format",
                            .default_value = "table",
                            .choices = {"table", "json"},
                            .choice_noun = "output format"});
    show.AddFlag(&color_, {.name = "color",
                           .help = "when to colour",
                           .default_value = "auto",
                           .choices = {"auto", "always", "never"}});
    show.AddFlag(&tail_, {.name = "tail",
                          .help = "lines",
                          .default_value = 10,
                          .final_check = [](const uint32_t& tail) {
                            return tail <= 100 ? Error() : Error::New("tail must not exceed 100");
                          }});
    show.AddFlag(&name_, {.name = "name", .help = "name"});
    show.MarkRequired("name");
    show.OrderFlagChecks({"tail", "color", "output"});
    show.SetAction(
        [this](const CommandEnv&) {
          ran_ = true;
          return Error();
        },
        1);
  }

  Error Run(const std::vector<std::string>& args) { return root_.Execute(args, in_, out_, err_); }

  Command root_;
  std::string output_, color_, name_;
  uint32_t tail_ = 0;
  bool ran_ = false;
  std::istringstream in_;
  std::ostringstream out_, err_;
};

TEST(FinalChecksTest, RefusalsComeAfterTheLineIsWellFormedInTheirOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: the action runs
  };
  const Case cases[] = {
      {{"show", "item", "--name=n", "-o", "json", "--color", "never"}, ""},
      {{"show", "item", "--name=n", "--color", "sometimes"},
       "invalid argument \"sometimes\" for \"--color\" flag: must be auto, always or never"},
      {{"show", "item", "--name=n", "-o", "yaml"},
       "invalid output format \"yaml\": must be table or json"},
      {{"show", "item", "--name=n", "-o", "JSON"},
       "invalid output format \"JSON\": must be table or json"},
      {{"show", "item", "--name=n", "-o", " json"},
       "invalid output format \" json\": must be table or json"},
      {{"show", "item", "--name=n", "-o", "x\"\n"},
       "invalid output format \"x\\\"\\n\": must be table or json"},
      {{"show", "item", "--name=n", "--tail", "101"}, "tail must not exceed 100"},
      {{"show", "item", "--name=n", "--color="},
       "invalid argument \"\" for \"--color\" flag: must be auto, always or never"},
      // The value the line ends with is the one checked.
      {{"show", "item", "--name=n", "--color", "bad", "--color", "always"}, ""},
      {{"show", "item", "--name=n", "--color", "always", "--color", "bad"},
       "invalid argument \"bad\" for \"--color\" flag: must be auto, always or never"},
      // Every fault of the line itself is reported first.
      {{"show", "item", "--name=n", "-o", "yaml", "--bogus"}, "unknown flag: --bogus"},
      {{"show", "--name=n", "-o", "yaml"}, "accepts 1 arg(s), received 0"},
      {{"show", "item", "-o", "yaml"}, "required flag(s) \"name\" not set"},
      {{"show", "item", "--name=n", "-o", "yaml", "--tail", "x"},
       "invalid argument \"x\" for \"--tail\" flag: must be an unsigned 32-bit integer"},
      // Then the checks in their order, whatever the order on the line.
      {{"show", "other", "--name=n", "-o", "yaml", "--color", "bad", "--tail", "101"},
       "invalid item \"other\""},
      {{"show", "item", "--name=n", "-o", "yaml", "--color", "bad", "--tail", "101"},
       "tail must not exceed 100"},
      {{"show", "item", "--name=n", "-o", "yaml", "--color", "bad"},
       "invalid argument \"bad\" for \"--color\" flag: must be auto, always or never"},
  };
  for (const Case& c : cases) {
    ShowTree tree;
    Error err = tree.Run(c.args);
    EXPECT_EQ(err.message(), c.error) << absl::StrJoin(c.args, " ");
    EXPECT_EQ(tree.ran_, c.error.empty()) << absl::StrJoin(c.args, " ");
  }
  ShowTree tree;
  ASSERT_FALSE(tree.Run({"show", "item", "--name=n", "-o", "json", "--color", "never"}));
  EXPECT_EQ(tree.output_, "json");
  EXPECT_EQ(tree.color_, "never");
}

TEST(FinalChecksTest, HelpWinsOverARefusedValue) {
  ShowTree tree;
  EXPECT_FALSE(tree.Run({"show", "other", "-o", "yaml", "--color", "bad", "-h"}));
  EXPECT_FALSE(tree.ran_);
  EXPECT_NE(tree.out_.str().find("      --color string    when to colour (default \"auto\")\n"),
            std::string::npos)
      << tree.out_.str();
}

TEST(FinalChecksTest, CompletionOffersTheChoices) {
  struct Case {
    std::vector<std::string> words;
    std::string candidates;
  };
  const Case cases[] = {
      {{"show", "item", "--color", ""}, "auto\nalways\nnever\n:0\n"},
      {{"show", "item", "--color", "a"}, "auto\nalways\n:0\n"},
      {{"show", "item", "--color=n"}, "--color=never\n:0\n"},
      {{"show", "item", "-o", ""}, "table\njson\n:0\n"},
      {{"show", "item", "-oj"}, "-ojson\n:0\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"__complete"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    ShowTree tree;
    ASSERT_FALSE(tree.Run(args));
    EXPECT_EQ(tree.out_.str(), c.candidates) << absl::StrJoin(c.words, " ");
  }
}

TEST(AlternativesTest, ListsWordsAsARefusalReadsThem) {
  EXPECT_EQ(Alternatives({}), "");
  EXPECT_EQ(Alternatives({"a"}), "a");
  EXPECT_EQ(Alternatives({"a", "b"}), "a or b");
  EXPECT_EQ(Alternatives({"a", "b", "c"}), "a, b or c");
}

}  // namespace
}  // namespace nimb::commandtree
