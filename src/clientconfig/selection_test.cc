/*
 * Checks how command-line values pick contexts, first as names and then as resolved connection
 * settings. The selection tests run tables against one fixed set of contexts and compare names,
 * order and exact error texts. The resolving tests hold ResolveContexts against Resolve when one
 * context is selected, and spell out the expected settings or refusal when several are. Both
 * fixture builders return a fresh Config, so no test sees another's changes. The expected order of
 * a pattern's matches rests on contexts being iterated in byte order of their names.
 */
#include "src/clientconfig/selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "absl/strings/str_format.h"
#include "src/base/text.h"
#include "src/clientconfig/config.h"

namespace nimb::clientconfig {
namespace {

using Strings = std::vector<std::string>;

// Contexts whose names exercise every selection rule: a name that holds a
// comma beside the names on either side of it, names that patterns pick
// apart, and names with "/", a leading "." and brackets.
Config Fleet() {
  Config config;
  // The three edge names tell "?" from "*": "edge-?" takes exactly one more character and leaves
  // out "edge-10", which "edge-*" includes.
  for (std::string name : {"prod-a", "prod-b", "edge-1", "edge-2", "edge-10", "a", "b", "a,b",
                           ".hidden", "x/y", "[lit]"}) {
    config.contexts[name].endpoints = {name + ".example"};
  }
  return config;
}

// SelectContexts sorts after selecting, so want is in byte order whatever order the values have:
// "edge-10" precedes "edge-2" because "1" is less than "2", and "[lit]" precedes "a".
TEST(SelectContextsTest, Selections) {
  const Config config = Fleet();
  struct Case {
    std::string name;
    Strings values;
    Strings want;
  };
  // A whole value is tried as an exact name before it is split or read as a pattern. Hence "a,b"
  // gives one context while " a, b " gives two, and "[lit]" finds the context of that name,
  // although as a pattern it would match only a single character: l, i or t.
  const std::vector<Case> cases = {
      {"no value: the current context", {}, {}},
      {"blank values: the current context", {"", "  ", " , "}, {}},
      {"exact name", {"prod-a"}, {"prod-a"}},
      {"exact name, trimmed", {" prod-a\t"}, {"prod-a"}},
      {"a name with a comma that exists", {"a,b"}, {"a,b"}},
      {"a list that is not one name", {" a, b "}, {"a", "b"}},
      {"list, sorted", {"prod-b,edge-1,prod-a"}, {"edge-1", "prod-a", "prod-b"}},
      {"empty items are skipped", {"prod-a,,edge-1,"}, {"edge-1", "prod-a"}},
      {"repeated flag", {"prod-b", "edge-2"}, {"edge-2", "prod-b"}},
      {"star", {"edge-*"}, {"edge-1", "edge-10", "edge-2"}},
      {"question mark", {"edge-?"}, {"edge-1", "edge-2"}},
      {"bracket", {"prod-[ab]"}, {"prod-a", "prod-b"}},
      {"negated bracket", {"prod-[!a]"}, {"prod-b"}},
      {"character class", {"edge-[[:digit:]]"}, {"edge-1", "edge-2"}},
      {"escaped bracket is literal", {"\\[lit]"}, {"[lit]"}},
      {"a pattern-like name that exists", {"[lit]"}, {"[lit]"}},
      {"star takes slashes and leading dots",
       {"*"},
       {".hidden", "[lit]", "a", "a,b", "b", "edge-1", "edge-10", "edge-2", "prod-a", "prod-b",
        "x/y"}},
      {"duplicate matches count once", {"prod-*,prod-a", "*-a", "prod-b"}, {"prod-a", "prod-b"}},
  };
  for (const Case& c : cases) {
    Expected<Strings> got = SelectContexts(config, c.values);
    // The check has to end the test on an error, because the next line reads the value of got.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// A name's place is fixed the first time it is selected. With "prod-b,prod-*" and then
// "edge-1,prod-b", the pattern adds only prod-a, since prod-b is already held, and the last prod-b
// adds nothing.
TEST(SelectContextsTest, InTheOrderGiven) {
  const Config config = Fleet();
  struct Case {
    std::string name;
    Strings values;
    Strings want;
  };
  const std::vector<Case> cases = {
      {"a list", {"prod-b,edge-1,prod-a"}, {"prod-b", "edge-1", "prod-a"}},
      {"repeated flag", {"prod-b", "edge-2", "a"}, {"prod-b", "edge-2", "a"}},
      {"a pattern's matches in name order at its place",
       {"prod-b", "edge-*", "a"},
       {"prod-b", "edge-1", "edge-10", "edge-2", "a"}},
      {"a pattern within a list", {"b,prod-?,a"}, {"b", "prod-a", "prod-b", "a"}},
      {"the first place counts",
       {"prod-b,prod-*", "edge-1,prod-b"},
       {"prod-b", "prod-a", "edge-1"}},
      {"a name with a comma that exists", {"edge-2", "a,b"}, {"edge-2", "a,b"}},
  };
  for (const Case& c : cases) {
    Expected<Strings> got = SelectContextsInOrder(config, c.values);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    // The same values through SelectContexts must give the same names, differing in order alone,
    // so each row covers both functions.
    Strings sorted = c.want;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(SelectContexts(config, c.values).value(), sorted) << c.name;
  }
}

// One failing item discards the whole selection, even after other items have matched:
// "edge-*,prod-?x" gives an error and not the edge contexts.
TEST(SelectContextsTest, Errors) {
  const Config config = Fleet();
  struct Case {
    std::string name;
    Strings values;
    std::string error;
  };
  // Offsets count bytes from the start of the item: in "[ep]dge-[12" the closed group takes 0 to
  // 3, "dge-" takes 4 to 7, and the open bracket is at 8. In "edge-[[:digit:]" the only "]"
  // belongs to the class, so the outer bracket at 5 stays open.
  const std::vector<Case> cases = {
      {"unknown name", {"prod-c"}, R"(client context "prod-c" does not exist)"},
      {"unknown name in a list", {"prod-a, prod-c"}, R"(client context "prod-c" does not exist)"},
      {"unknown name in a later value", {"prod-a", "c"}, R"(client context "c" does not exist)"},
      {"pattern without a match", {"stage-*"}, R"(no client context matches "stage-*")"},
      {"pattern without a match among matches",
       {"edge-*,prod-?x"},
       R"(no client context matches "prod-?x")"},
      {"unclosed bracket",
       {"edge-[12"},
       R"(invalid context pattern "edge-[12": the "[" at offset 5 has no closing "]")"},
      {"unclosed after a closed one",
       {"[ep]dge-[12"},
       R"(invalid context pattern "[ep]dge-[12": the "[" at offset 8 has no closing "]")"},
      {"unclosed class",
       {"edge-[[:digit:]"},
       R"(invalid context pattern "edge-[[:digit:]": the "[" at offset 5 has no closing "]")"},
      {"a leading ] is a member, not the end",
       {"x[]"},
       R"(invalid context pattern "x[]": the "[" at offset 1 has no closing "]")"},
      {"the first failing item decides",
       {"nope-*", "prod-c"},
       R"(no client context matches "nope-*")"},
  };
  for (const Case& c : cases) {
    Expected<Strings> got = SelectContexts(config, c.values);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    // An unknown name and a pattern without a match both name the contexts
    // there are, for the hint.
    const auto* unknown = got.error().Payload<UnknownContext>();
    // A bracket error is found before the item is compared with any name and carries no list of
    // contexts; the start of the message tells it from the other two kinds.
    const bool names_contexts = !c.error.starts_with("invalid context pattern");
    ASSERT_EQ(unknown != nullptr, names_contexts) << c.name;
    if (unknown != nullptr) {
      Strings all;
      // The payload has to hold every context in map order, not just names close to the unknown
      // one.
      for (const auto& [name, context] : config.contexts) all.push_back(name);
      EXPECT_EQ(unknown->known, all) << c.name;
    }
  }
}

TEST(SelectContextsTest, AThousandContexts) {
  Config config;
  // Padding to four digits makes name order equal number order, so m0000 and m0999 are the two
  // ends of the sorted result.
  for (int i = 0; i < 1000; ++i) config.contexts[absl::StrFormat("m%04d", i)].endpoints = {"x"};
  Expected<Strings> all = SelectContexts(config, {"*"});
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 1000u);
  EXPECT_EQ(all->front(), "m0000");
  EXPECT_EQ(all->back(), "m0999");
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end()));
  Expected<Strings> some = SelectContexts(config, {"m09??,m0*0", "m0999"});
  ASSERT_TRUE(some) << some.error().message();
  EXPECT_EQ(some->size(), 100u + 100u - 10u);
}

// The blank values of the second loop are false for another reason than "a," or ",*": they are no
// list at all, while those two hold an item.
TEST(SelectContextsTest, ListsNoContextOnlyForAListWithoutItems) {
  for (const char* empty_list : {",", " , ", ",,", "\t,\n"}) {
    EXPECT_TRUE(ListsNoContext(empty_list)) << Quote(empty_list);
  }
  // Nothing given means the current context; a list with any item selects.
  for (const char* value : {"", "  ", "a,", ",*", " a "}) {
    EXPECT_FALSE(ListsNoContext(value)) << Quote(value);
  }
}

// Two contexts with their own credentials and server names, and a third
// whose credentials are incomplete.
Config ThreeClusters() {
  Config config;
  // beta is current although alpha comes first by name, so a result that took the first context
  // instead of the current one would show.
  config.context = "beta";
  // The blanks around the server name must be gone after resolving. alpha has endpoints but no
  // nodes, while beta below has both.
  config.contexts["alpha"] = {{"10.0.0.1", "10.0.0.2"}, {}, "CA-A", "CRT-A", "KEY-A", " a.test "};
  config.contexts["beta"] = {{"10.0.1.1"}, {"node-b"}, "CA-B", "CRT-B", "KEY-B", "b.test"};
  // The certificate is empty while the CA and the key are set, which Resolve refuses as incomplete
  // credentials.
  config.contexts["broken"] = {{"10.0.2.1"}, {}, "CA-C", "", "KEY-C", ""};
  return config;
}

// When the selection comes down to one context, ResolveContexts must agree with a direct Resolve
// call, in its result and in its error text. Endpoint and node overrides are accepted here, and a
// context selected twice still counts as one.
TEST(ResolveContextsTest, OneContextIsResolveUnchanged) {
  const Config config = ThreeClusters();
  struct Case {
    std::string name;
    ContextSelection selection;
    std::string resolve_name;  // what Resolve gets for the same command line
  };
  const std::vector<Case> cases = {
      {"current", {}, ""},
      {"current with overrides", {.endpoints = {"e1", " e1 "}, .nodes = {" "}}, ""},
      {"named, with --insecure", {.contexts = {" alpha "}, .insecure = true}, "alpha"},
      {"pattern", {.contexts = {"al*"}, .nodes = {"n1"}}, "alpha"},
      {"same context twice", {.contexts = {"alpha", "alph?"}}, "alpha"},
  };
  for (const Case& c : cases) {
    Expected<std::vector<ResolvedContext>> got = ResolveContexts(&config, c.selection);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    // The overrides go in as written, so whatever Resolve makes of the repeated and blank ones in
    // the second row must come out of both calls. The insecure setting has no argument here, so
    // the fields compared must not depend on it.
    Expected<ResolvedContext> want =
        Resolve(&config, c.resolve_name, c.selection.endpoints, c.selection.nodes);
    ASSERT_TRUE(want) << c.name << ": " << want.error().message();
    ASSERT_EQ(got->size(), 1u) << c.name;
    const ResolvedContext& one = got->front();
    EXPECT_EQ(std::tie(one.name, one.endpoints, one.nodes, one.ca, one.certificate, one.key,
                       one.server_name),
              std::tie(want->name, want->endpoints, want->nodes, want->ca, want->certificate,
                       want->key, want->server_name))
        << c.name;
  }

  // Three contexts and no current one leave an empty selection nothing to fall back on, and the
  // null pointer stands for having no configuration at all. Both must fail with the text that
  // Resolve gives.
  Config unselected = ThreeClusters();
  unselected.context.clear();
  for (const Config* config : std::vector<const Config*>{nullptr, &unselected}) {
    Expected<std::vector<ResolvedContext>> got = ResolveContexts(config, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), Resolve(config, "", {}, {}).error().message());
  }
  Expected<std::vector<ResolvedContext>> broken =
      ResolveContexts(&config, {.contexts = {"broken"}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), Resolve(&config, "broken", {}, {}).error().message());
}

// The values name beta before alpha, against name order, and the results must follow the values.
// Targets gives beta's node rather than its endpoint, and alpha's endpoints because alpha has no
// nodes.
TEST(ResolveContextsTest, SeveralContextsEachWithItsOwnSettingsInTheOrderGiven) {
  const Config config = ThreeClusters();
  Expected<std::vector<ResolvedContext>> got =
      ResolveContexts(&config, {.contexts = {"beta", "alpha"}});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  const ResolvedContext& beta = (*got)[0];
  const ResolvedContext& alpha = (*got)[1];
  EXPECT_EQ(alpha.name, "alpha");
  EXPECT_EQ(alpha.Targets(), (Strings{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(std::tie(alpha.ca, alpha.certificate, alpha.key, alpha.server_name),
            std::tuple("CA-A", "CRT-A", "KEY-A", "a.test"));
  EXPECT_EQ(beta.name, "beta");
  EXPECT_EQ(beta.Targets(), (Strings{"node-b"}));
  EXPECT_EQ(std::tie(beta.ca, beta.certificate, beta.key, beta.server_name),
            std::tuple("CA-B", "CRT-B", "KEY-B", "b.test"));
}

// The rows fix the order in which problems are reported: a selection error, then a refused
// override (endpoints, nodes, insecure), then a context that cannot be resolved.
TEST(ResolveContextsTest, SeveralContextsRefuseOneContextOverridesAndBrokenContexts) {
  const Config config = ThreeClusters();
  const Strings both = {"alpha,beta"};
  auto refusal = [](std::string flag) {
    return flag + " selects the targets of one context: it cannot be used with several contexts";
  };
  struct Case {
    std::string name;
    ContextSelection selection;
    std::string error;
  };
  // "*" selects the broken context too, yet with --insecure the refusal is what comes back, so the
  // overrides are judged before any credentials. An endpoint list holding one empty string is
  // refused as well: it counts that a value was given, not what it contains.
  const std::vector<Case> cases = {
      {"endpoints", {.contexts = both, .endpoints = {"e1"}}, refusal("--endpoints")},
      {"blank endpoints are given", {.contexts = both, .endpoints = {""}}, refusal("--endpoints")},
      {"nodes", {.contexts = both, .nodes = {"n1"}}, refusal("--nodes")},
      {"insecure", {.contexts = both, .insecure = true}, refusal("--insecure")},
      {"all three: endpoints first",
       {.contexts = both, .endpoints = {"e1"}, .nodes = {"n1"}, .insecure = true},
       refusal("--endpoints")},
      {"nodes before insecure",
       {.contexts = both, .nodes = {"n1"}, .insecure = true},
       refusal("--nodes")},
      {"the override check comes before resolving",
       {.contexts = {"*"}, .insecure = true},
       refusal("--insecure")},
      {"a broken context fails them all, named",
       {.contexts = {"*"}},
       R"(client context "broken" has incomplete mTLS credentials)"},
      {"selection errors come first",
       {.contexts = {"*,gamma"}},
       R"(client context "gamma" does not exist)"},
  };
  for (const Case& c : cases) {
    Expected<std::vector<ResolvedContext>> got = ResolveContexts(&config, c.selection);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
}

TEST(ResolveContextsTest, SelectedNamesAreTakenAsWritten) {
  // Resolve trims a name given on the command line; a name that comes from
  // the file through a pattern must not be trimmed into another one.
  Config config;
  // The two names differ only in blanks and have different endpoints, so trimming a matched name
  // before its lookup would give "q" twice. A blank sorts before "p", which puts the padded name
  // first.
  config.contexts[" padded "].endpoints = {"p"};
  config.contexts["padded"].endpoints = {"q"};
  Expected<std::vector<ResolvedContext>> got = ResolveContexts(&config, {.contexts = {"*padded*"}});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].name, " padded ");
  EXPECT_EQ((*got)[0].endpoints, Strings{"p"});
  EXPECT_EQ((*got)[1].name, "padded");
  EXPECT_EQ((*got)[1].endpoints, Strings{"q"});
}

}  // namespace
}  // namespace nimb::clientconfig
