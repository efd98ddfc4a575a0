#include "src/base/yaml_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace nimb::yaml {
namespace {

struct Port {
  std::string name;
  bool open = false;
  bool operator==(const Port&) const = default;
};

struct Host {
  std::string name;
  bool enabled = false;
  std::vector<std::string> tags;
  std::vector<Port> ports;
  Port main;
  bool operator==(const Host&) const = default;
};

constexpr std::array<Field<Port>, 2> kPortFields{{
    {"name", [](Node& n, Port& p) { return DecodeText(n, p.name); }},
    {"open", [](Node& n, Port& p) { return DecodeBool(n, p.open); }},
}};

Error DecodePort(Node& node, Port& out) {
  return DecodeRecord<Port>(node, "Port", kPortFields, out);
}

constexpr std::array<Field<Host>, 5> kHostFields{{
    {"name", [](Node& n, Host& h) { return DecodeText(n, h.name); }},
    {"enabled", [](Node& n, Host& h) { return DecodeBool(n, h.enabled); }},
    {"tags", [](Node& n, Host& h) { return DecodeTextList(n, h.tags); }},
    {"ports", [](Node& n, Host& h) { return DecodeList<Port>(n, "Port", DecodePort, h.ports); }},
    {"main", [](Node& n, Host& h) { return DecodePort(n, h.main); }},
}};

// The first document of `text` decoded into a Host.
Expected<Host> DecodeHost(std::string_view text) {
  DocumentReader reader(text);
  Expected<Node> doc = reader.Next();
  if (!doc) return Unexpected(doc.error());
  Host host;
  if (Error err = DecodeRecord<Host>(*doc, "Host", kHostFields, host)) return Unexpected(err);
  return host;
}

TEST(DocumentReaderTest, InputWithoutDocumentEndsAtOnce) {
  for (std::string_view input : {"", " ", "\n", "   \n\n", "# only a comment\n"}) {
    DocumentReader reader(input);
    Expected<Node> doc = reader.Next();
    ASSERT_FALSE(doc) << "input " << input;
    EXPECT_TRUE(doc.error().Is(EndOfInput()));
    EXPECT_EQ(doc.error().message(), "EOF");
  }
}

TEST(DocumentReaderTest, ReadsDocumentsInOrderThenEnds) {
  DocumentReader reader("a: 1\n---\nb: 2\n--- c\n---\n");
  std::vector<std::string> seen;
  for (;;) {
    Expected<Node> doc = reader.Next();
    if (!doc) {
      EXPECT_TRUE(doc.error().Is(EndOfInput())) << doc.error().message();
      break;
    }
    if (doc->kind == Node::Kind::kMapping) {
      seen.push_back(doc->items[0].value);
    } else {
      seen.push_back(doc->IsNull() ? "<null>" : doc->value);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "<null>"}));
  EXPECT_TRUE(reader.Next().error().Is(EndOfInput()));
}

TEST(DocumentReaderTest, KeepsPositionsStyleAndTags) {
  DocumentReader reader("top:\n  - 'quoted'\n  - !!str plain\n  - plain\n");
  Expected<Node> doc = reader.Next();
  ASSERT_TRUE(doc) << doc.error().message();
  const Node& list = doc->items[1];
  ASSERT_EQ(list.items.size(), 3u);
  EXPECT_EQ(list.mark.line, 2u);
  EXPECT_EQ(list.mark.column, 3u);
  EXPECT_FALSE(list.items[0].plain);
  EXPECT_EQ(list.items[1].tag, "tag:yaml.org,2002:str");
  EXPECT_TRUE(list.items[2].plain);
  EXPECT_EQ(list.items[2].mark.line, 4u);
  EXPECT_EQ(list.items[2].mark.column, 5u);
}

TEST(DocumentReaderTest, SyntaxErrorsSayWhereAndStick) {
  DocumentReader reader("a: 1\nb: [x\n");
  Expected<Node> doc = reader.Next();
  ASSERT_FALSE(doc);
  EXPECT_TRUE(doc.error().message().starts_with("yaml: line 3, column 1: did not find expected"))
      << doc.error().message();
  EXPECT_FALSE(doc.error().Is(EndOfInput()));
  Expected<Node> again = reader.Next();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), doc.error().message());
}

TEST(DocumentReaderTest, SyntaxErrorInLaterDocumentComesWithThatDocument) {
  DocumentReader reader("a: 1\n---\nb: [\n");
  EXPECT_TRUE(reader.Next());
  Expected<Node> second = reader.Next();
  ASSERT_FALSE(second);
  EXPECT_FALSE(second.error().Is(EndOfInput()));
}

TEST(DocumentReaderTest, InvalidUtf8IsAnError) {
  DocumentReader reader("a: \xff\n");
  Expected<Node> doc = reader.Next();
  ASSERT_FALSE(doc);
  EXPECT_TRUE(doc.error().message().starts_with("yaml: byte offset 3: ")) << doc.error().message();
}

TEST(DocumentReaderTest, RejectsUnknownAnchors) {
  DocumentReader reader("a: &x 1\nb: *x\nc: *y\n");
  Expected<Node> doc = reader.Next();
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), "yaml: line 3, column 4: unknown anchor \"y\"");
}

TEST(DocumentReaderTest, AnchorsAreScopedToTheirDocument) {
  DocumentReader reader("a: &x 1\n---\nb: *x\n");
  EXPECT_TRUE(reader.Next());
  EXPECT_FALSE(reader.Next());
}

TEST(DocumentReaderTest, LimitsNesting) {
  std::string deep(kMaxNestingDepth + 1, '[');
  deep += std::string(kMaxNestingDepth + 1, ']');
  Expected<Node> doc = DocumentReader(deep).Next();
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), "yaml: line 1, column 1001: nesting exceeds 1000 levels");

  std::string allowed(kMaxNestingDepth, '[');
  allowed += std::string(kMaxNestingDepth, ']');
  EXPECT_TRUE(DocumentReader(allowed).Next());
}

TEST(DecodeTest, DecodesEveryShape) {
  Expected<Host> host = DecodeHost(R"(
name: web
enabled: True
tags: [a, "b", 'c']
ports:
  - name: http
    open: true
  - name: ssh
main: {name: admin, open: FALSE}
)");
  ASSERT_TRUE(host) << host.error().message();
  Host want{"web", true, {"a", "b", "c"}, {{"http", true}, {"ssh", false}}, {"admin", false}};
  EXPECT_EQ(*host, want);
}

TEST(DecodeTest, EmptyOrNullDocumentIsEmptyRecord) {
  for (std::string_view input : {"---\n", "~\n", "null\n", "--- # nothing\n...\n", "{}\n"}) {
    Expected<Host> host = DecodeHost(input);
    ASSERT_TRUE(host) << input << ": " << host.error().message();
    EXPECT_EQ(*host, Host{}) << input;
  }
}

TEST(DecodeTest, NullValuesLeaveFieldsEmpty) {
  Expected<Host> host = DecodeHost("name: ~\nenabled: null\ntags:\nports: NULL\nmain: Null\n");
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_EQ(*host, Host{});
}

TEST(DecodeTest, ScalarsAreTextAsWritten) {
  struct Case {
    std::string_view yaml;
    std::string_view text;
  };
  for (const Case& c : std::vector<Case>{
           {"name: 123", "123"},
           {"name: 0x1F", "0x1F"},
           {"name: 1e3", "1e3"},
           {"name: true", "true"},
           {"name: \"null\"", "null"},
           {"name: '~'", "~"},
           {"name: !!str null", "null"},
           {"name: \"\"", ""},
           {"name: |-\n  a\n   b", "a\n b"},
           {"name: \"tab\\there\"", "tab\there"},
       }) {
    Expected<Host> host = DecodeHost(c.yaml);
    ASSERT_TRUE(host) << c.yaml << ": " << host.error().message();
    EXPECT_EQ(host->name, c.text) << c.yaml;
  }
}

TEST(DecodeTest, BooleansAreStrict) {
  struct Case {
    std::string_view value;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"true", true},
                                         {"True", true},
                                         {"TRUE", true},
                                         {"false", false},
                                         {"False", false},
                                         {"FALSE", false}}) {
    Expected<Host> host = DecodeHost(std::string("enabled: ") + std::string(c.value));
    ASSERT_TRUE(host) << c.value << ": " << host.error().message();
    EXPECT_EQ(host->enabled, c.want) << c.value;
  }
  for (std::string_view bad :
       {"maybe", "yes", "on", "1", "tRUE", "\"true\"", "'false'", "!!str true", "|\n  true"}) {
    Expected<Host> host = DecodeHost(std::string("enabled: ") + std::string(bad));
    ASSERT_FALSE(host) << bad;
    EXPECT_EQ(host.error().message(),
              "yaml: line 1, column 10: cannot decode text into a boolean (want true or false)")
        << bad;
  }
}

TEST(DecodeTest, StrictErrorsSayWhereAndWhat) {
  struct Case {
    std::string_view yaml;
    std::string_view error;
  };
  for (const Case& c : std::vector<Case>{
           {"name: a\nnames: b\n", "yaml: line 2, column 1: field names not found in type Host"},
           {"main:\n  name: a\n  port: 1\n",
            "yaml: line 3, column 3: field port not found in type Port"},
           {"ports:\n- name: a\n- nme: b\n",
            "yaml: line 3, column 3: field nme not found in type Port"},
           {"name: a\nname: b\n",
            "yaml: line 2, column 1: mapping key \"name\" already defined at line 1, column 1"},
           {"main: {name: a, 'name': b}\n",
            "yaml: line 1, column 17: mapping key \"name\" already defined at line 1, column 8"},
           {"name: {a: b}\n", "yaml: line 1, column 7: cannot decode a mapping into text"},
           {"name: [a]\n", "yaml: line 1, column 7: cannot decode a list into text"},
           {"tags: a\n", "yaml: line 1, column 7: cannot decode text into a list of text"},
           {"tags: {a: b}\n",
            "yaml: line 1, column 7: cannot decode a mapping into a list of text"},
           {"tags: [[a]]\n", "yaml: line 1, column 8: cannot decode a list into text"},
           {"ports: {name: a}\n",
            "yaml: line 1, column 8: cannot decode a mapping into a list of Port"},
           {"ports: [a]\n", "yaml: line 1, column 9: cannot decode text into type Port"},
           {"main: [a]\n", "yaml: line 1, column 7: cannot decode a list into type Port"},
           {"main: a\n", "yaml: line 1, column 7: cannot decode text into type Port"},
           {"enabled: [true]\n", "yaml: line 1, column 10: cannot decode a list into a boolean"},
           {"just text\n", "yaml: line 1, column 1: cannot decode text into type Host"},
           {"- a\n", "yaml: line 1, column 1: cannot decode a list into type Host"},
           {"[a]: b\n", "yaml: line 1, column 1: cannot decode a list into a mapping key"},
           {"name: &n a\nmain:\n  name: *n\n", "yaml: line 3, column 9: aliases are not supported"},
           {"main: !custom {name: a}\n", "yaml: line 1, column 7: unsupported tag !custom"},
           {"name: !!int 5\n", "yaml: line 1, column 7: unsupported tag !!int"},
       }) {
    Expected<Host> host = DecodeHost(c.yaml);
    ASSERT_FALSE(host) << c.yaml;
    EXPECT_EQ(host.error().message(), c.error) << c.yaml;
  }
}

// Aliases are kept as references in the tree, so a document that would
// expand to 10^10 texts stays as small as it is written.
TEST(DecodeTest, AliasesAreNeverExpanded) {
  std::string doc = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (char level = 'b'; level <= 'k'; ++level) {
    char prev = static_cast<char>(level - 1);
    doc += std::string(1, level) + ": &" + level + " [";
    for (int i = 0; i < 10; ++i) doc += std::string(i ? ", *" : "*") + prev;
    doc += "]\n";
  }
  Expected<Node> root = DocumentReader(doc).Next();
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_FALSE(CheckDocument(*root));
  Host host;
  Error err = DecodeRecord<Host>(*root, "Host", kHostFields, host);
  EXPECT_EQ(err.message(), "yaml: line 1, column 1: field a not found in type Host");
}

TEST(DecodeMapTest, DecodesEntriesInOrderAndRejectsDuplicates) {
  auto decode = [](std::string_view yaml) -> Expected<std::vector<std::string>> {
    Expected<Node> root = DocumentReader(yaml).Next();
    if (!root) return Unexpected(root.error());
    std::vector<std::string> seen;
    Error err = DecodeMap(*root, "Port", [&](std::string key, Node& value) {
      Port port;
      if (Error e = DecodePort(value, port)) return e;
      seen.push_back(key + "=" + port.name);
      return Error();
    });
    if (err) return Unexpected(err);
    return seen;
  };
  Expected<std::vector<std::string>> ok = decode("b: {name: x}\na:\n\"1\": {name: y}\n~: {}\n");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (std::vector<std::string>{"b=x", "a=", "1=y", "="}));

  EXPECT_EQ(decode("a: {}\nb: {}\n'a': {}\n").error().message(),
            "yaml: line 3, column 1: mapping key \"a\" already defined at line 1, column 1");
  EXPECT_EQ(decode("[a]\n").error().message(),
            "yaml: line 1, column 1: cannot decode a list into a mapping of Port");
  EXPECT_EQ(decode("a: {nme: x}\n").error().message(),
            "yaml: line 1, column 5: field nme not found in type Port");
}

TEST(CheckDocumentTest, RejectsDuplicateKeysAtAnyDepth) {
  struct Case {
    std::string_view yaml;
    std::string_view error;  // empty: accepted
  };
  for (const Case& c : std::vector<Case>{
           {"a: 1\nb: [1, 1, {c: 1, d: 1}]\n", ""},
           {"anything: !custom [&x x, *x]\n", ""},
           {"a: 1\na: 2\n",
            "yaml: line 2, column 1: mapping key \"a\" already defined at line 1, "
            "column 1"},
           {"a:\n  - b: 1\n    b: 2\n",
            "yaml: line 3, column 5: mapping key \"b\" already defined at line 2, column 5"},
       }) {
    Expected<Node> root = DocumentReader(c.yaml).Next();
    ASSERT_TRUE(root) << root.error().message();
    EXPECT_EQ(CheckDocument(*root).message(), c.error) << c.yaml;
  }
}

}  // namespace
}  // namespace nimb::yaml
