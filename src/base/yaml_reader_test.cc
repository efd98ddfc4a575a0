/*
 * Tests the YAML decoder at two levels: its cycle over raw documents, and the filling of records
 * from them. One document takes NextDocument, then a decode call or Skip, then EndDocument, and
 * EndOfInput is the normal way for a stream to finish. Field tables pair mapping keys with small
 * decode functions, which DecodeRecord uses to fill a Port or a Host. An Error is true on failure
 * but an Expected is true on success, so EXPECT_FALSE on the first and ASSERT_TRUE on the second
 * both demand success. Many tests compare whole messages, so rewording one or shifting its
 * position breaks them.
 */
#include "src/base/yaml_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace nimb::yaml {
namespace {

// An entry that leaves out open keeps the default: DecodesEveryShape gives ssh only a name and
// expects {"ssh", false}.
struct Port {
  std::string name;
  bool open = false;
  bool operator==(const Port&) const = default;
};

// Expected values are built by position, as in Host want{"web", true, ...}, so reordering the
// members changes what those initializers mean. The defaulted comparison covers each member, which
// lets one EXPECT_EQ also catch a field that should have stayed empty.
struct Host {
  std::string name;
  bool enabled = false;
  std::vector<std::string> tags;
  std::vector<Port> ports;
  Port main;
  std::vector<std::string> labels;  // "key=value" of the labels mapping
  bool operator==(const Host&) const = default;
};

// A key without a row here is an error, not ignored: nme under ports gives "field nme not found in
// type Port".
constexpr std::array<Field<Port>, 2> kPortFields{{
    {"name", [](Decoder& d, Port& p) { return DecodeText(d, p.name); }},
    {"open", [](Decoder& d, Port& p) { return DecodeBool(d, p.open); }},
}};

// A named function because it is used twice, as the item decoder of the ports list and directly
// for main. The "Port" string is the type name that appears in error messages.
Error DecodePort(Decoder& d, Port& out) { return DecodeRecord(d, "Port", kPortFields, out); }

// The callback receives a key that is already decoded and must read the value itself. Pairs go
// into a vector in document order, so the tests can check that order too. A null key or value
// arrives as empty text: "a:" becomes "a=" and "~: x" becomes "=x".
Error DecodeLabels(Decoder& d, std::vector<std::string>& out) {
  return DecodeMap(d, "text", [&](std::string key) {
    std::string value;
    if (Error err = DecodeText(d, value)) return err;
    out.push_back(key + "=" + value);
    return Error();
  });
}

// The parts nest through the same decoder: ports and main hand it on to DecodePort, labels to
// DecodeLabels, so positions in messages refer to the whole input and not to the nested value.
constexpr std::array<Field<Host>, 6> kHostFields{{
    {"name", [](Decoder& d, Host& h) { return DecodeText(d, h.name); }},
    {"enabled", [](Decoder& d, Host& h) { return DecodeBool(d, h.enabled); }},
    {"tags", [](Decoder& d, Host& h) { return DecodeTextList(d, h.tags); }},
    {"ports", [](Decoder& d, Host& h) { return DecodeList<Port>(d, "Port", DecodePort, h.ports); }},
    {"main", [](Decoder& d, Host& h) { return DecodePort(d, h.main); }},
    {"labels", [](Decoder& d, Host& h) { return DecodeLabels(d, h.labels); }},
}};

// The first document of `text` decoded into a Host.
Expected<Host> DecodeHost(std::string_view text) {
  Decoder decoder(text);
  Host host;
  // Each later step runs only while err is still empty, so the first failure is the one returned
  // and a partly filled Host never reaches the caller.
  Error err = decoder.NextDocument();
  if (!err) err = DecodeRecord(decoder, "Host", kHostFields, host);
  if (!err) err = decoder.EndDocument();
  if (err) return Unexpected(err);
  return host;
}

// Every document of `text` read as text, then the error that ended it.
std::pair<std::vector<std::string>, Error> ReadTexts(std::string_view text) {
  Decoder decoder(text);
  std::vector<std::string> texts;
  // An error is the only way out of this loop, so well-formed input ends with one as well, namely
  // EndOfInput.
  for (;;) {
    Error err = decoder.NextDocument();
    // The string is appended before it is decoded. A document that fails in DecodeText therefore
    // still leaves an entry, while a failing NextDocument adds none.
    if (!err) err = DecodeText(decoder, texts.emplace_back());
    if (!err) err = decoder.EndDocument();
    if (err) return {texts, err};
  }
}

TEST(DecoderTest, InputWithoutDocumentEndsAtOnce) {
  for (std::string_view input : {"", " ", "\n", "   \n\n", "# only a comment\n"}) {
    Decoder decoder(input);
    Error err = decoder.NextDocument();
    EXPECT_TRUE(err.Is(EndOfInput())) << "input " << input;
    EXPECT_EQ(err.message(), "EOF");
    // Asking again after the end must give the same answer, not a different error.
    EXPECT_TRUE(decoder.NextDocument().Is(EndOfInput()));
  }
}

TEST(DecoderTest, ReadsDocumentsInOrderThenEnds) {
  // The fourth document, between "---" and "...", has no content and reads as empty text. The
  // third and the fifth start on the line of their marker.
  auto [texts, err] = ReadTexts("a\n---\nb\n--- c\n---\n...\n--- 'd'\n");
  EXPECT_TRUE(err.Is(EndOfInput())) << err.message();
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c", "", "d"}));
}

TEST(DecoderTest, SyntaxErrorsSayWhereAndStick) {
  Decoder decoder("a: 1\nb: [x\n");
  // The first call succeeds although the input is broken further on: the unclosed list is met only
  // when Skip reads the content.
  EXPECT_FALSE(decoder.NextDocument());
  Error err = decoder.Skip(/*check_keys=*/false);
  EXPECT_TRUE(err.message().starts_with("yaml: line 3, column 1: did not find expected"))
      << err.message();
  EXPECT_FALSE(err.Is(EndOfInput()));
  // The error sticks: later calls repeat it, so a caller can't step over a syntax error to a
  // following document.
  EXPECT_EQ(decoder.NextDocument().message(), err.message());
}

TEST(DecoderTest, SyntaxErrorInLaterDocumentComesWithThatDocument) {
  auto [texts, err] = ReadTexts("a\n---\n[\n");
  // "a" and the entry that ReadTexts appended before the second document failed. One entry would
  // mean that the error came too early, with the first document or from NextDocument.
  EXPECT_EQ(texts.size(), 2u);
  EXPECT_TRUE(err.message().starts_with("yaml: line ")) << err.message();
}

TEST(DecoderTest, InvalidUtf8IsAnError) {
  auto [texts, err] = ReadTexts("a\xff\n");
  // The offset counts from zero: "a" is byte 0 and the invalid byte follows it.
  EXPECT_TRUE(err.message().starts_with("yaml: byte offset 1: ")) << err.message();
}

TEST(DecoderTest, UnknownAnchorsAreSyntaxErrors) {
  Decoder decoder("a: &x 1\nb: *x\nc: *y\n");
  EXPECT_FALSE(decoder.NextDocument());
  EXPECT_EQ(decoder.Skip(false).message(), "yaml: line 3, column 4: unknown anchor \"y\"");

  // Anchors last for one document. The first document defines x and ends normally, so *x in the
  // second has nothing to refer to.
  Decoder scoped("a: &x 1\n---\nb: *x\n");
  EXPECT_FALSE(scoped.NextDocument());
  EXPECT_FALSE(scoped.Skip(false));
  EXPECT_FALSE(scoped.EndDocument());
  EXPECT_FALSE(scoped.NextDocument());
  EXPECT_EQ(scoped.Skip(false).message(), "yaml: line 3, column 4: unknown anchor \"x\"");
}

TEST(DecoderTest, LimitsNesting) {
  // One bracket more than allowed. The error points at the opening bracket that goes too far,
  // column 1001, before any closing bracket is read. The message below spells out both numbers, so
  // it must change along with kMaxNestingDepth.
  std::string deep(kMaxNestingDepth + 1, '[');
  deep += std::string(kMaxNestingDepth + 1, ']');
  Decoder too_deep(deep);
  EXPECT_FALSE(too_deep.NextDocument());
  EXPECT_EQ(too_deep.Skip(false).message(),
            "yaml: line 1, column 1001: nesting exceeds 1000 levels");

  std::string allowed(kMaxNestingDepth, '[');
  allowed += std::string(kMaxNestingDepth, ']');
  Decoder fine(allowed);
  EXPECT_FALSE(fine.NextDocument());
  EXPECT_FALSE(fine.Skip(false));
  EXPECT_FALSE(fine.EndDocument());
}

// The first three inputs pass even with checking on: repeated list items are no keys, Skip accepts
// custom tags, and equal mappings used as keys are not reported. Keys are compared by their text,
// so b and 'b' collide, also inside a list item.
TEST(DecoderTest, SkipChecksKeysOnlyWhenAsked) {
  struct Case {
    std::string_view yaml;
    std::string_view error;  // with check_keys; empty: accepted
  };
  for (const Case& c : std::vector<Case>{
           {"a: 1\nb: [1, 1, {c: 1, d: 1}]\n", ""},
           {"anything: !custom [&x x, *x]\n", ""},
           {"{a: 1}: x\n{a: 1}: y\n", ""},
           {"a: 1\na: 2\n",
            "yaml: line 2, column 1: mapping key \"a\" already defined at line 1, column 1"},
           {"a:\n  - b: 1\n    'b': 2\n",
            "yaml: line 3, column 5: mapping key \"b\" already defined at line 2, column 5"},
       }) {
    Decoder checking(c.yaml);
    EXPECT_FALSE(checking.NextDocument());
    // An accepted input is expected to give an empty message, which is why the table can use ""
    // for success.
    EXPECT_EQ(checking.Skip(/*check_keys=*/true).message(), c.error) << c.yaml;

    // Without checking, each input must pass, including the two with duplicate keys. A new decoder
    // is needed because the first has already consumed its input.
    Decoder lenient(c.yaml);
    EXPECT_FALSE(lenient.NextDocument());
    EXPECT_FALSE(lenient.Skip(/*check_keys=*/false)) << c.yaml;
    EXPECT_FALSE(lenient.EndDocument()) << c.yaml;
  }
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
labels:
  z: 1
  a:
  ~: x
  "": y2
)");
  ASSERT_FALSE(host) << "the null key and the empty key are the same key";
  EXPECT_EQ(host.error().message(),
            "yaml: line 14, column 3: mapping key \"\" already defined at line 13, column 3");

  // The same input without the colliding "" label, so that the null key alone is accepted and
  // becomes "=x".
  host = DecodeHost(R"(
name: web
enabled: True
tags: [a, "b", 'c']
ports:
  - name: http
    open: true
  - name: ssh
main: {name: admin, open: FALSE}
labels:
  z: 1
  a:
  ~: x
)");
  ASSERT_TRUE(host) << host.error().message();
  Host want{"web",
            true,
            {"a", "b", "c"},
            {{"http", true}, {"ssh", false}},
            {"admin", false},
            {"z=1", "a=", "=x"}};
  EXPECT_EQ(*host, want);
}

// Each spelling of nothing has to succeed and leave the defaults, instead of failing as text that
// can't become a Host.
TEST(DecodeTest, EmptyOrNullDocumentIsEmptyRecord) {
  for (std::string_view input : {"---\n", "~\n", "null\n", "--- # nothing\n...\n", "{}\n"}) {
    Expected<Host> host = DecodeHost(input);
    ASSERT_TRUE(host) << input << ": " << host.error().message();
    EXPECT_EQ(*host, Host{}) << input;
  }
}

// One null for each field, each written differently. In the last one the !!null tag decides, so
// the x after it is dropped and no type error arises.
TEST(DecodeTest, NullValuesLeaveFieldsEmpty) {
  Expected<Host> host =
      DecodeHost("name: ~\nenabled: null\ntags:\nports: NULL\nmain: Null\nlabels: !!null x\n");
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_EQ(*host, Host{});
}

// A text field keeps the spelling of the source: 0x1F is not turned into 31. Quotes, !!str or a
// lone ! make null an ordinary word. In the block case the first line sets an indentation of two,
// so the third space before b belongs to the text.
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
           {"name: ! null", "null"},
           {"name: \"\"", ""},
           {"name: |-\n  a\n   b", "a\n b"},
           {"name: \"tab\\there\"", "tab\there"},
           {"name: &anchor x", "x"},
       }) {
    Expected<Host> host = DecodeHost(c.yaml);
    ASSERT_TRUE(host) << c.yaml << ": " << host.error().message();
    EXPECT_EQ(host->name, c.text) << c.yaml;
  }
}

// Quoting matters differently for the two groups of words: quoted "yes" and 'n' are accepted, but
// true and false count only as plain scalars, so "true" in quotes, with !!str or in a block is
// refused. Case is limited to the listed forms, hence yEs and tRUE fail.
TEST(DecodeTest, BooleanWords) {
  struct Case {
    std::string_view value;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"true", true},
                                         {"True", true},
                                         {"TRUE", true},
                                         {"false", false},
                                         {"False", false},
                                         {"FALSE", false},
                                         {"yes", true},
                                         {"On", true},
                                         {"Y", true},
                                         {"\"yes\"", true},
                                         {"NO", false},
                                         {"off", false},
                                         {"'n'", false}}) {
    Expected<Host> host = DecodeHost("enabled: " + std::string(c.value));
    ASSERT_TRUE(host) << c.value << ": " << host.error().message();
    EXPECT_EQ(host->enabled, c.want) << c.value;
  }
  for (std::string_view bad :
       {"maybe", "yEs", "oN", "1", "tRUE", "\"true\"", "'false'", "!!str true", "|\n  true"}) {
    // "enabled: " takes nine characters, so each bad value starts at column 10, tag or block
    // header included.
    Expected<Host> host = DecodeHost("enabled: " + std::string(bad));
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
           {"~: a\n", "yaml: line 1, column 1: field ~ not found in type Host"},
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
           {"labels: [a]\n", "yaml: line 1, column 9: cannot decode a list into a mapping of text"},
           {"labels: {[a]: b}\n",
            "yaml: line 1, column 10: cannot decode a list into a mapping key"},
           {"enabled: [true]\n", "yaml: line 1, column 10: cannot decode a list into a boolean"},
           {"just text\n", "yaml: line 1, column 1: cannot decode text into type Host"},
           {"- a\n", "yaml: line 1, column 1: cannot decode a list into type Host"},
           {"[a]: b\n", "yaml: line 1, column 1: cannot decode a list into a mapping key"},
           {"name: *n\n", "yaml: line 1, column 7: unknown anchor \"n\""},
           {"tags: &t [a, *t]\n", "yaml: line 1, column 14: anchor \"t\" contains itself"},
           {"tags: &t [a]\nmain: *t\n",
            "yaml: line 1, column 7: cannot decode a list into type Port"},
           {"main: !custom {name: a}\n", "yaml: line 1, column 7: unsupported tag !custom"},
           {"name: !!int 5\n", "yaml: line 1, column 7: unsupported tag !!int"},
           {"tags: !!map [a]\n", "yaml: line 1, column 7: unsupported tag !!map"},
       }) {
    Expected<Host> host = DecodeHost(c.yaml);
    ASSERT_FALSE(host) << c.yaml;
    EXPECT_EQ(host.error().message(), c.error) << c.yaml;
  }
}

// Anchors may sit inside other anchored nodes, as &on does within &p, and an alias may stand for a
// mapping, a scalar or a key. Using *p twice must give two equal ports.
TEST(DecodeTest, AliasesDecodeAsCopiesOfTheirNodes) {
  Expected<Host> host = DecodeHost(
      "main: &p {name: api, open: &on yes}\n"
      "ports: [*p, {name: web, open: *on}, *p]\n"
      "name: &n a\n"
      "labels: {*n : *n}\n");
  ASSERT_TRUE(host) << host.error().message();
  const Port api{"api", true};
  EXPECT_EQ(host->main, api);
  EXPECT_EQ(host->ports, (std::vector<Port>{api, {"web", true}, api}));
  EXPECT_EQ(host->labels, std::vector<std::string>{"a=a"});
}

// A document that would expand to 10^10 texts: skipped without expanding,
// refused once its copies pass the bound when decoded.
TEST(DecodeTest, AliasExpansionIsBounded) {
  std::string nested = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // Each level is a list of ten aliases to the level before, such as "b: &b [*a, *a, ...]", so b
  // stands for 100 texts and c for 1000, while the input grows by just one short line.
  for (char level = 'b'; level <= 'k'; ++level) {
    char prev = static_cast<char>(level - 1);
    nested += std::string(1, level) + ": &" + level + " [";
    for (int i = 0; i < 10; ++i) nested += std::string(i ? ", *" : "*") + prev;
    nested += "]\n";
  }
  Decoder decoder(nested);
  EXPECT_FALSE(decoder.NextDocument());
  EXPECT_FALSE(decoder.Skip(/*check_keys=*/true));
  EXPECT_FALSE(decoder.EndDocument());
  EXPECT_TRUE(decoder.NextDocument().Is(EndOfInput()));

  std::string labels = "labels:\n  a: &a " + std::string(1 << 20, 'x') + "\n";
  for (int i = 0; i < 5; ++i) labels += "  k" + std::to_string(i) + ": *a\n";
  Expected<Host> host = DecodeHost(labels);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().message(), "yaml: line 6, column 7: aliases expand beyond 4194304 bytes");
  labels = "labels:\n  a: &a " + std::string(1 << 20, 'x') + "\n  b: *a\n  c: *a\n  d: *a\n";
  EXPECT_TRUE(DecodeHost(labels));
}

}  // namespace
}  // namespace nimb::yaml
