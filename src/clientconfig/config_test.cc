/*
 * Feeds literal YAML texts and hand-built configurations through the client configuration
 * functions and compares whole values and exact error messages. The tests follow the path a
 * configuration takes: Load turns text into a Config, CleanedAddresses tidies address lists,
 * Resolve picks one context and applies overrides, and Marshal writes the text form, which must
 * load back equal. The Resolve tests share a fixture whose configuration they edit between calls,
 * so within one test each expectation depends on the edits above it.
 */
#include "src/clientconfig/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/base/text.h"
#include "src/base/yaml_reader.h"
#include "src/testing/yaml_texts.h"

namespace nimb::clientconfig {
namespace {

using Strings = std::vector<std::string>;

// Mixes block lists, a flow list and a context with endpoints alone, so one text covers both list
// styles and the fields that stay at their defaults.
constexpr std::string_view kTwoContexts = R"(context: prod
contexts:
    prod:
        endpoints:
            - 10.0.0.1
            - 10.0.0.2:50001
        nodes: [node-b, node-a]
        ca: Q0E=
        crt: Q1JU
        key: S0VZ
        serverName: prod.example.com
    staging:
        endpoints: [stage]
)";

// Comparing whole Config values also catches a field filled by mistake. The credentials are
// expected still in base64 and the nodes in file order, since Load neither decodes nor sorts.
TEST(LoadTest, LoadsEveryField) {
  Expected<Config> config = Load(kTwoContexts);
  ASSERT_TRUE(config) << config.error().message();
  Config want;
  want.context = "prod";
  want.contexts["prod"] = Context{{"10.0.0.1", "10.0.0.2:50001"},
                                  {"node-b", "node-a"},
                                  "Q0E=",
                                  "Q1JU",
                                  "S0VZ",
                                  "prod.example.com"};
  want.contexts["staging"].endpoints = {"stage"};
  EXPECT_EQ(*config, want);
}

// The block scalar loses its six columns of indentation but keeps its line breaks, including the
// last one, which is why the expected text ends in a newline. The file has no "context" key, and
// Load accepts that.
TEST(LoadTest, AcceptsPemInBlockScalarsAndADocumentMarker) {
  Expected<Config> config = Load(
      "---\ncontexts:\n  a:\n    endpoints: [x]\n    ca: |\n      -----BEGIN CERTIFICATE-----\n"
      "      QUJD\n      -----END CERTIFICATE-----\n");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->contexts.at("a").ca,
            "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n");
}

// Blank or comment-only input holds no document and gives EOF, while "~" is a document holding
// null and gets as far as the check for contexts. A second document is refused before its content
// matters: the case with the repeated key x, whose first document has no contexts either, still
// reports multiple documents. Only a syntax error after the first document gives the "trailing"
// message.
TEST(LoadTest, Errors) {
  struct Case {
    std::string input;
    std::string error;  // the exact message, or its start when it ends with "..."
  };
  // Loads without error by itself, so each case built on it fails only because of the text added
  // before or after.
  const std::string one = "contexts:\n  a:\n    endpoints: [x]\n";
  for (const Case& c : std::vector<Case>{
           {"", "decode client configuration: EOF"},
           {"\n  \n", "decode client configuration: EOF"},
           {"# comment\n", "decode client configuration: EOF"},
           {"contexts:\n  a:\n    endpoint: [x]\n",
            "decode client configuration: yaml: line 3, column 5: field endpoint not found in "
            "type Context"},
           {"current: a\n" + one,
            "decode client configuration: yaml: line 1, column 1: field current not found in "
            "type Config"},
           {"contexts:\n  a:\n    endpoints: x\n",
            "decode client configuration: yaml: line 3, column 16: cannot decode text into a "
            "list of text"},
           {"contexts:\n  - a\n",
            "decode client configuration: yaml: line 2, column 3: cannot decode a list into a "
            "mapping of Context"},
           {"contexts:\n  a: {}\n  a: {}\n",
            "decode client configuration: yaml: line 3, column 3: mapping key \"a\" already "
            "defined at line 2, column 3"},
           {"contexts:\n  a:\n    ca: x\n    ca: y\n",
            "decode client configuration: yaml: line 4, column 5: mapping key \"ca\" already "
            "defined at line 3, column 5"},
           {"Contexts: {}\n",
            "decode client configuration: yaml: line 1, column 1: field "
            "Contexts not found in type Config"},
           {"contexts: [\n", "decode client configuration: yaml: ..."},
           {one + "---\n",
            "decode client configuration: multiple YAML documents are not supported"},
           {one + "---\n" + one,
            "decode client configuration: multiple YAML documents are not supported"},
           {"contexts: {}\n---\nx: 1\nx: 1\n",
            "decode client configuration: multiple YAML documents are not supported"},
           {one + "---\ncontexts: [\n", "decode trailing client configuration: yaml: ..."},
           {one + "...\n]\n", "decode trailing client configuration: yaml: ..."},
           {"contexts: {}\n", "client configuration has no contexts"},
           {"contexts:\n", "client configuration has no contexts"},
           {"context: a\n", "client configuration has no contexts"},
           {"~\n", "client configuration has no contexts"},
       }) {
    Expected<Config> config = Load(c.input);
    ASSERT_FALSE(config) << c.input;
    const std::string& got = config.error().message();
    // The three dots are cut off and the rest must be a prefix of the message, which leaves the
    // parser's own wording of syntax errors open.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.error.substr(0, c.error.size() - 3))) << got;
    } else {
      EXPECT_EQ(got, c.error) << c.input;
    }
  }
}

// Load puts its own text in front of the cause, so this checks that the wrapped error can still be
// matched by identity and not just by its message.
TEST(LoadTest, EndOfInputStaysRecognisable) {
  Expected<Config> config = Load("");
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().Is(yaml::EndOfInput()));
}

// Duplicates are judged after trimming: "  a\t" becomes "a" and is kept, and the last entry, "a"
// between a no-break space and an ideographic space, becomes "a" too and is dropped. Case and port
// count as differences, so "B" and "a:50000" stay. A comma does not split an entry.
TEST(CleanedAddressesTest, TrimsDropsBlanksAndDuplicatesKeepingOrder) {
  EXPECT_EQ(CleanedAddresses({"b", "  a\t", "", " ", "b", "a:50000", "B", "\u00a0a\u3000"}),
            (Strings{"b", "a", "a:50000", "B"}));
  EXPECT_EQ(CleanedAddresses({}), Strings{});
  EXPECT_EQ(CleanedAddresses({"a,b"}), Strings{"a,b"});
}

// Holds two contexts with different jobs: "prod" has untidy endpoints and no nodes, "staging" has
// both lists, so that the precedence of nodes shows. Neither has credentials, which Resolve
// accepts.
class ResolveTest : public ::testing::Test {
 protected:
  ResolveTest() {
    config_.context = "prod";
    config_.contexts["prod"].endpoints = {"b", " a ", "", "b"};
    config_.contexts["staging"].endpoints = {"stage"};
    config_.contexts["staging"].nodes = {"node-b", "node-a"};
  }

  // Hides the namespace's function of the same name, hence the qualified call inside. It passes
  // the address of config_, so edits made between two calls take effect.
  Expected<ResolvedContext> Resolve(std::string_view name, const Strings& endpoints = {},
                                    const Strings& nodes = {}) {
    return clientconfig::Resolve(&config_, name, endpoints, nodes);
  }

  // GoogleTest builds a new fixture object for each test, so edits here do not leak from one test
  // to another.
  Config config_;
};

TEST_F(ResolveTest, SelectsByNameThenFileThenTheOnlyContext) {
  EXPECT_EQ(Resolve("")->name, "prod");
  EXPECT_EQ(Resolve("staging")->name, "staging");
  EXPECT_EQ(Resolve("  staging\t")->name, "staging");

  // The file's own choice is trimmed like a name that is passed in.
  config_.context = "  staging ";
  EXPECT_EQ(Resolve("")->name, "staging");
  config_.context = "missing";
  EXPECT_EQ(Resolve("prod")->name, "prod") << "the file's context is not looked at";
  EXPECT_EQ(Resolve("").error().message(), "client context \"missing\" does not exist");

  // With two contexts and no name from either source there is nothing to fall back on, so the
  // selection fails instead of taking the first.
  config_.context = "";
  EXPECT_EQ(Resolve("").error().message(), "client context is not selected");
  EXPECT_EQ(Resolve("Prod").error().message(), "client context \"Prod\" does not exist");

  // One context is left and the file names none, so "prod" is chosen. A name that is given, as an
  // argument or in the file, must still exist: it is never replaced by the only context.
  config_.contexts.erase("staging");
  EXPECT_EQ(Resolve("")->name, "prod");
  EXPECT_EQ(Resolve("other").error().message(), "client context \"other\" does not exist");
  config_.context = "other";
  EXPECT_EQ(Resolve("").error().message(), "client context \"other\" does not exist");
}

// The name of the only context is taken from the map key untrimmed, because a trimmed one would no
// longer match the key. A sole context whose key is empty yields an empty name, which counts as no
// selection.
TEST_F(ResolveTest, TheOnlyContextKeepsItsNameAsWritten) {
  Config config;
  config.contexts[" spaced "].endpoints = {"x"};
  Expected<ResolvedContext> resolved = clientconfig::Resolve(&config, "", {}, {});
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(resolved->name, " spaced ");

  Config unnamed;
  unnamed.contexts[""].endpoints = {"x"};
  EXPECT_EQ(clientconfig::Resolve(&unnamed, "", {}, {}).error().message(),
            "client context is not selected");
}

// A name is passed so that the failure can come only from the null pointer and not from a missing
// selection.
TEST_F(ResolveTest, NilConfiguration) {
  EXPECT_EQ(clientconfig::Resolve(nullptr, "prod", {}, {}).error().message(),
            "client configuration is nil");
}

TEST_F(ResolveTest, CleansAndSortsTargets) {
  Expected<ResolvedContext> prod = Resolve("");
  ASSERT_TRUE(prod) << prod.error().message();
  // From "b", " a ", "" and "b", cleaning leaves "b", "a" in the given order. Sorting happens only
  // in the copy that Targets returns.
  EXPECT_EQ(prod->endpoints, (Strings{"b", "a"}));
  EXPECT_EQ(prod->Targets(), (Strings{"a", "b"}));
  EXPECT_EQ(prod->endpoints, (Strings{"b", "a"})) << "Targets leaves the context unchanged";

  Expected<ResolvedContext> staging = Resolve("staging");
  ASSERT_TRUE(staging);
  // The endpoint "stage" is absent because nodes, when there are any, take the place of endpoints.
  EXPECT_EQ(staging->Targets(), (Strings{"node-a", "node-b"}));
}

// Each override replaces its own list and leaves the other alone. Overriding the endpoints of
// "staging" therefore keeps its nodes, and those would still be the targets.
TEST_F(ResolveTest, OverridesReplaceTheFileLists) {
  Expected<ResolvedContext> nodes = Resolve("", {}, {"n2", "n1"});
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->endpoints, (Strings{"b", "a"}));
  EXPECT_EQ(nodes->Targets(), (Strings{"n1", "n2"}));

  Expected<ResolvedContext> endpoints = Resolve("staging", {"e1"}, {});
  ASSERT_TRUE(endpoints);
  EXPECT_EQ(endpoints->endpoints, Strings{"e1"});
  EXPECT_EQ(endpoints->nodes, (Strings{"node-b", "node-a"}));

  // A blank override still counts as given: it replaces the file's list and is then cleaned to
  // nothing. "prod" has no nodes to fall back on and fails, while "staging" with blank nodes falls
  // back to its endpoint.
  EXPECT_EQ(Resolve("", {" "}).error().message(),
            "client context \"prod\" has no endpoints or nodes");
  Expected<ResolvedContext> blank_nodes = Resolve("staging", {}, {""});
  ASSERT_TRUE(blank_nodes);
  EXPECT_EQ(blank_nodes->nodes, Strings{});
  EXPECT_EQ(blank_nodes->Targets(), Strings{"stage"});
}

// None of the three credentials or all of them are accepted. A key of only whitespace counts as
// missing, yet accepted values come through untrimmed, as " CA " shows; only the server name is
// trimmed.
TEST_F(ResolveTest, CredentialsAreAllOrNothing) {
  Context& prod = config_.contexts["prod"];
  EXPECT_TRUE(Resolve(""));
  prod.ca = " CA ";
  prod.certificate = "CRT";
  EXPECT_EQ(Resolve("").error().message(),
            "client context \"prod\" has incomplete mTLS credentials");
  prod.key = "\t\n";
  EXPECT_EQ(Resolve("").error().message(),
            "client context \"prod\" has incomplete mTLS credentials");
  prod.key = "KEY\n";
  prod.server_name = "  prod.example.com \n";
  Expected<ResolvedContext> resolved = Resolve("");
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(resolved->ca, " CA ");
  EXPECT_EQ(resolved->certificate, "CRT");
  EXPECT_EQ(resolved->key, "KEY\n");
  EXPECT_EQ(resolved->server_name, "prod.example.com");
}

// The context has both faults, no targets and a lone CA, and the error about targets must win.
TEST_F(ResolveTest, CredentialsAreCheckedAfterTargets) {
  config_.contexts["prod"].ca = "CA";
  config_.contexts["prod"].endpoints.clear();
  EXPECT_EQ(Resolve("").error().message(), "client context \"prod\" has no endpoints or nodes");
}

// "bare" shows which empty fields are written: endpoints as [] and the credentials as "", while
// nodes and serverName are left out. Contexts come out in the map's key order.
TEST(MarshalTest, WritesTheFileForm) {
  Config config;
  config.context = "alpha";
  Context& alpha = config.contexts["alpha"];
  alpha.endpoints = {"node-a:50000"};
  alpha.ca = "Q0E=";
  alpha.certificate = "Q1JU";
  alpha.key = "S0VZ";
  alpha.server_name = "node-a";
  Context& bare = config.contexts["bare"];
  bare.nodes = {"n1"};
  Expected<std::string> out = Marshal(config);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, R"(context: alpha
contexts:
    alpha:
        endpoints:
            - node-a:50000
        ca: Q0E=
        crt: Q1JU
        key: S0VZ
        serverName: node-a
    bare:
        endpoints: []
        nodes:
            - n1
        ca: ""
        crt: ""
        key: ""
)");
}

// Marshal does not validate: it writes this text although Load refuses a configuration without
// contexts.
TEST(MarshalTest, EmptyConfiguration) {
  EXPECT_EQ(Marshal(Config{}).value(), "context: \"\"\ncontexts: {}\n");
}

// Puts each text in every position where quoting matters: as a plain value, a map key and a list
// item. The second context makes sure that the text does not disturb its neighbour.
TEST(MarshalTest, RoundTripsTrickyTexts) {
  for (const std::string& text : testing::TrickyTexts()) {
    SCOPED_TRACE(Quote(text));
    Config config;
    config.context = text;
    config.contexts[text] = Context{{text}, {text, "x"}, text, text, text, text};
    config.contexts["other"].endpoints = {"a"};
    Expected<std::string> out = Marshal(config);
    ASSERT_TRUE(out) << out.error().message();
    Expected<Config> back = Load(*out);
    ASSERT_TRUE(back) << back.error().message() << "\n" << *out;
    EXPECT_EQ(*back, config) << *out;
  }
}

}  // namespace
}  // namespace nimb::clientconfig
