/*
 * Checks the YAML writer in two ways: by comparing its output with exact expected text, and by
 * reading that output back with the decoder. The layout tests fix indentation, empty forms and
 * block headers, and another test fixes the style chosen for single texts. ExpectRoundTrip puts
 * one text in many positions of a document, decodes the result into the Everywhere record and
 * compares. The calls on the writer, the structs and the field tables describe the same shape, so
 * they have to change together.
 */
#include "src/base/yaml_writer.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "src/base/text.h"
#include "src/base/yaml_reader.h"
#include "src/testing/yaml_texts.h"

namespace nimb::yaml {
namespace {

// Keys of a list item sit two columns after the dash, and deeper content goes to the next multiple
// of four: the interfaces dashes are at column 8, their keys at 10 and the addresses dashes at 12.
TEST(WriterTest, WritesBlockLayoutWithFourSpaces) {
  Writer w;
  w.Text("apiVersion", "v1");
  w.BeginMapping("metadata");
  w.Text("name", "");
  w.BeginMapping("empty");
  w.EndMapping();
  w.EndMapping();
  w.BeginMapping("network");
  w.BeginList("interfaces");
  w.BeginItem();
  w.Text("name", "eth0");
  w.Bool("dhcp", false);
  w.TextList("addresses", {"10.0.0.2/24", "true"});
  w.Text("gateway", "10.0.0.1");
  w.EndItem();
  w.BeginItem();
  w.Text("name", "a\nb\n");
  w.EndItem();
  // An item closed without entries still has to appear, as "- {}", or the list would lose an
  // element.
  w.BeginItem();
  w.EndItem();
  w.EndList();
  w.BeginList("none");
  w.EndList();
  w.EndMapping();
  w.TextList("args", {});
  // The first text has no final line break, so its header is "|-". The second starts with a blank,
  // which a reader would take for indentation, so the header states it: content at column 6 minus
  // the dash at column 4 gives "|2".
  w.TextList("lines", {"x\ny", " z\n"});
  w.Bool("enabled", true);
  Expected<std::string> out = w.Finish();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out,
            "apiVersion: v1\n"
            "metadata:\n"
            "    name: \"\"\n"
            "    empty: {}\n"
            "network:\n"
            "    interfaces:\n"
            "        - name: eth0\n"
            "          dhcp: false\n"
            "          addresses:\n"
            "            - 10.0.0.2/24\n"
            "            - \"true\"\n"
            "          gateway: 10.0.0.1\n"
            "        - name: |\n"
            "            a\n"
            "            b\n"
            "        - {}\n"
            "    none: []\n"
            "args: []\n"
            "lines:\n"
            "    - |-\n"
            "      x\n"
            "      y\n"
            "    - |2\n"
            "       z\n"
            "enabled: true\n");
}

// Begin calls write nothing by themselves. The first Text writes the waiting key lines a, b, c and
// d from the outside in, and d takes the dash of its item because it is the first key there.
TEST(WriterTest, NestedContainersOpenOnlyWhenFilled) {
  Writer w;
  w.BeginMapping("a");
  w.BeginMapping("b");
  w.BeginList("c");
  w.BeginItem();
  w.BeginMapping("d");
  w.Text("e", "f");
  w.EndMapping();
  w.EndItem();
  w.EndList();
  w.EndMapping();
  w.EndMapping();
  Expected<std::string> out = w.Finish();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out,
            "a:\n"
            "    b:\n"
            "        c:\n"
            "            - d:\n"
            "                e: f\n");
}

TEST(WriterTest, EmptyDocumentIsEmptyMapping) {
  Writer w;
  EXPECT_EQ(w.Finish().value(), "{}\n");
}

TEST(WriterTest, ChoosesTheSimplestFaithfulStyle) {
  struct Case {
    std::string_view text;
    ScalarStyle style;
  };
  for (const Case& c : std::vector<Case>{
           {"eth0", ScalarStyle::kPlain},
           {"--disable=traefik", ScalarStyle::kPlain},
           {"http://x:80/a#b", ScalarStyle::kPlain},
           {"日本語", ScalarStyle::kPlain},
           {"10.0.0.1", ScalarStyle::kPlain},
           {"", ScalarStyle::kDoubleQuoted},
           {"true", ScalarStyle::kDoubleQuoted},
           {"no", ScalarStyle::kDoubleQuoted},
           {"~", ScalarStyle::kDoubleQuoted},
           {"123", ScalarStyle::kDoubleQuoted},
           {"0x1F", ScalarStyle::kDoubleQuoted},
           {"1e3", ScalarStyle::kDoubleQuoted},
           {"2001-12-14", ScalarStyle::kDoubleQuoted},
           {":", ScalarStyle::kDoubleQuoted},
           {"#", ScalarStyle::kDoubleQuoted},
           {"- x", ScalarStyle::kDoubleQuoted},
           {"{a}", ScalarStyle::kDoubleQuoted},
           {"a: b", ScalarStyle::kDoubleQuoted},
           {" a", ScalarStyle::kDoubleQuoted},
           {"a ", ScalarStyle::kDoubleQuoted},
           {"a\tb", ScalarStyle::kDoubleQuoted},
           {"a\n", ScalarStyle::kLiteral},
           {"\ta\n", ScalarStyle::kLiteral},
           {"a\t\nb", ScalarStyle::kLiteral},
           {"\n", ScalarStyle::kDoubleQuoted},
           {"a \nb", ScalarStyle::kDoubleQuoted},
           {"a\nb ", ScalarStyle::kDoubleQuoted},
           {"a\r\nb", ScalarStyle::kDoubleQuoted},
           {"a\n\x01", ScalarStyle::kDoubleQuoted},
           {"a\n\u2028", ScalarStyle::kDoubleQuoted},
       }) {
    EXPECT_EQ(ChooseStyle(c.text), c.style) << Quote(c.text);
  }
}

// Text returns nothing, so the error is held until Finish. The message names the key but leaves
// out the value, which may be confidential.
TEST(WriterTest, RejectsInvalidUtf8WithoutShowingIt) {
  Writer w;
  w.Text("token", "secret\xff");
  Expected<std::string> out = w.Finish();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "yaml: text under key \"token\" is not valid UTF-8");
}

// What ExpectRoundTrip writes: a text in every position the writer has.
struct Item {
  std::string first, second;
};
struct Nested {
  std::vector<Item> items;
  std::vector<std::string> texts;
};
// The last member is written after the containers are closed, so a block scalar that ran on too
// far would show up there.
struct Everywhere {
  std::string top;
  Nested nested;
  std::vector<std::string> keys;  // of the mapping "by"
  std::string last;
};

constexpr std::array<Field<Item>, 2> kItemFields{{
    {"first", [](Decoder& d, Item& i) { return DecodeText(d, i.first); }},
    {"second", [](Decoder& d, Item& i) { return DecodeText(d, i.second); }},
}};

Error DecodeItem(Decoder& d, Item& out) { return DecodeRecord(d, "Item", kItemFields, out); }

constexpr std::array<Field<Nested>, 2> kNestedFields{{
    {"items",
     [](Decoder& d, Nested& n) { return DecodeList<Item>(d, "Item", DecodeItem, n.items); }},
    {"texts", [](Decoder& d, Nested& n) { return DecodeTextList(d, n.texts); }},
}};

constexpr std::array<Field<Everywhere>, 4> kEverywhereFields{{
    {"top", [](Decoder& d, Everywhere& e) { return DecodeText(d, e.top); }},
    {"nested",
     [](Decoder& d, Everywhere& e) { return DecodeRecord(d, "Nested", kNestedFields, e.nested); }},
    {"by",
     [](Decoder& d, Everywhere& e) {
       // Only the key is under test, but the value is decoded as well so that the decoder gets
       // past it.
       return DecodeMap(d, "text", [&](std::string key) {
         e.keys.push_back(std::move(key));
         std::string value;
         return DecodeText(d, value);
       });
     }},
    {"last", [](Decoder& d, Everywhere& e) { return DecodeText(d, e.last); }},
}};

// Writes `text` as a value in every position the writer has (top level,
// nested, first and later key of a list item, list entry) and as a mapping
// key, and reads all of them back.
void ExpectRoundTrip(const std::string& text) {
  Writer w;
  w.Text("top", text);
  w.BeginMapping("nested");
  w.BeginList("items");
  w.BeginItem();
  w.Text("first", text);
  w.Text("second", text);
  w.EndItem();
  w.EndList();
  // Two equal entries in a row show whether the end of one text, such as its trailing line breaks,
  // leaks into the next.
  w.TextList("texts", {text, text});
  w.EndMapping();
  w.BeginMapping("by");
  // Keys never use the literal form: one with a line break is written in double quotes.
  w.Text(text, "value");
  w.EndMapping();
  w.Text("last", text);
  Expected<std::string> out = w.Finish();
  ASSERT_TRUE(out) << out.error().message();
  SCOPED_TRACE("text " + Quote(text) + " written as\n" + *out);

  Decoder decoder(*out);
  Everywhere back;
  Error err = decoder.NextDocument();
  if (!err) err = DecodeRecord(decoder, "Everywhere", kEverywhereFields, back);
  if (!err) err = decoder.EndDocument();
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(decoder.NextDocument().Is(EndOfInput()));
  // Must stop here on a wrong size, because items[0] is read below.
  ASSERT_EQ(back.nested.items.size(), 1u);
  EXPECT_EQ(back.top, text);
  EXPECT_EQ(back.nested.items[0].first, text);
  EXPECT_EQ(back.nested.items[0].second, text);
  EXPECT_EQ(back.nested.texts, (std::vector<std::string>{text, text}));
  EXPECT_EQ(back.keys, (std::vector<std::string>{text}));
  EXPECT_EQ(back.last, text);
}

TEST(WriterRoundTripTest, TrickyTexts) {
  for (const std::string& text : testing::TrickyTexts()) ExpectRoundTrip(text);
}

TEST(WriterRoundTripTest, RandomTexts) {
  for (const std::string& text : testing::RandomTexts(3000, 20240611)) ExpectRoundTrip(text);
}

// The lengths lie on both sides of the writer's limit of 1000 bytes for a key on the line of its
// value: 999 and 1000 are written as "key:", 1024 and 5000 with "? ". The letter k needs no
// quotes, so the written size equals the length.
TEST(WriterRoundTripTest, LongKeysUseTheExplicitForm) {
  for (size_t length : {999u, 1000u, 1024u, 5000u}) ExpectRoundTrip(std::string(length, 'k'));
}

}  // namespace
}  // namespace nimb::yaml
