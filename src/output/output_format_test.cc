/*
 * Checks the JSON builders, the conversion to YAML and the final writing. The conversion is tested
 * in two ways: by meaning, loading the JSON and the YAML and comparing the values, and by exact
 * text for the block layout. The JSON string tests compare JsonString with MessageJson on a
 * protobuf Value, since JsonString has a shortcut that must not differ from it. Inputs are
 * assembled with JsonString, JsonArray and JsonObject, so a mistake there can also show up in the
 * YAML tests.
 */
#include "src/output/output_format.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "absl/strings/str_cat.h"
#include "google/protobuf/struct.pb.h"
#include "src/testing/output_values.h"

namespace nimb::output {
namespace {

using ::nimb::testing::LoadJson;
using ::nimb::testing::LoadYaml;
using ::nimb::testing::SameValue;

// The command tree lets only these three names through (runner/output_flag.h).
TEST(OutputFlagTest, NamesTheThreeFormats) {
  EXPECT_EQ(OutputFlag{.text = "table"}.format(), OutputFormat::kTable);
  EXPECT_EQ(OutputFlag{.text = "json"}.format(), OutputFormat::kJson);
  EXPECT_EQ(OutputFlag{.text = "yaml"}.format(), OutputFormat::kYaml);
  // A flag that was never set means the table.
  EXPECT_EQ(OutputFlag().format(), OutputFormat::kTable);
}

// Every JSON value must come back from the YAML document as the same value:
// texts that look like other YAML types stay texts, numbers stay numbers.
TEST(JsonToYamlTest, YamlLoadsToTheSameValues) {
  // Many of these would change type as plain scalars: YAML 1.1 reads "yes" and "off" as booleans
  // and "12:30" as the base-60 number 750, and YAML 1.2 reads "0o17" as 15. Others begin with YAML
  // syntax, such as "- dash" or "*alias", or have spaces, line breaks or control characters that a
  // careless style would drop or fold.
  const std::string texts[] = {"plain",
                               "true",
                               "False",
                               "yes",
                               "off",
                               "~",
                               "null",
                               "",
                               " padded ",
                               "1",
                               "-12",
                               "0x1F",
                               "0o17",
                               "1e5",
                               "1_000",
                               ".5",
                               "NaN",
                               "Infinity",
                               "-Infinity",
                               ".inf",
                               ".nan",
                               "12:30",
                               "a: b",
                               "#hash",
                               "- dash",
                               "[x]",
                               "{y}",
                               "*alias",
                               "&a",
                               "!tag",
                               "%pct",
                               "@at",
                               "line\nbreak",
                               "\n",
                               "trailing\n",
                               "two\n\n",
                               "tab\tin",
                               "sp \nx",
                               "\x01\x7f",
                               "2026-07-31T13:41:55Z",
                               "18446744073709551615",
                               "ünïcödé ✓ 😀",
                               "quote\"back\\",
                               "---",
                               "...",
                               "=",
                               "<<",
                               "? q",
                               "x #c",
                               "\u2028"};
  std::vector<std::string> elements;
  for (const std::string& text : texts) elements.push_back(JsonString(text));
  // These go in unquoted, so they are JSON numbers. "1e-05" gains a dot on the way and becomes
  // "1.0e-05", while "1.5e+300" already has one and passes unchanged; both must still load as the
  // same number.
  for (const char* number : {"0", "-3", "0.1234", "1e-05", "1.5e+300", "-2.5e-07", "100"}) {
    elements.push_back(number);
  }
  elements.push_back("true");
  elements.push_back("false");
  elements.push_back("null");
  elements.push_back("[]");
  elements.push_back("{}");
  // Gives {"nested":[[],[1]]}: sequences directly inside a sequence, one of them empty, below a
  // mapping.
  elements.push_back(JsonObject().Add("nested", JsonArray({"[]", JsonArray({"1"})})).Text());
  std::string json = JsonArray(elements);

  Expected<std::string> yaml = JsonToYaml(json);
  // Later lines dereference the result, so a failed conversion has to end the test here.
  ASSERT_TRUE(yaml) << yaml.error().message();
  Expected<google::protobuf::Value> from_json = LoadJson(json);
  Expected<google::protobuf::Value> from_yaml = LoadYaml(*yaml);
  ASSERT_TRUE(from_json) << from_json.error().message();
  ASSERT_TRUE(from_yaml) << from_yaml.error().message() << "\n" << *yaml;
  // Compares values rather than text, so the choice of scalar style is free as long as the meaning
  // survives. The YAML is printed on failure to show which scalar went wrong.
  EXPECT_TRUE(SameValue(*from_json, *from_yaml)) << *yaml;
}

// Pins the layout that a comparison of values cannot see: indentation, key order and quoting.
TEST(JsonToYamlTest, BlockStyleDocument) {
  std::string json = JsonArray({JsonObject()
                                    .Add("target", JsonString("a:1"))
                                    .Add("status", JsonObject()
                                                       .Add("count", JsonString("7"))
                                                       .Add("ready", "true")
                                                       .Add("load", "1e-05")
                                                       .Add("list", "[]")
                                                       .Add("map", "{}")
                                                       .Add("names", JsonArray({JsonString("x")}))
                                                       .Text())
                                    .Text()});
  // The text "7" must be quoted to stay a text, while "a:1" and "x" can be plain. Empty
  // collections have no block form and appear as [] and {}. The items of a sequence under a key
  // stand at the key's own indentation.
  EXPECT_EQ(JsonToYaml(json),
            "- target: a:1\n"
            "  status:\n"
            "    count: \"7\"\n"
            "    ready: true\n"
            "    load: 1.0e-05\n"
            "    list: []\n"
            "    map: {}\n"
            "    names:\n"
            "    - x\n");
  EXPECT_EQ(JsonToYaml("[]"), "[]\n");
}

// JsonString quotes plain text itself and leaves the rest to protobuf's
// printer; both must write the same JSON for every character.
TEST(JsonTextTest, StringsAreWrittenAsProtobufWritesThem) {
  // The reference: this path bypasses JsonString and its shortcut. Its callers pass valid UTF-8,
  // so dereferencing the result is sound.
  auto printed = [](const std::string& text) {
    google::protobuf::Value value;
    value.set_string_value(text);
    return *MessageJson(value);
  };
  // Covers ASCII from 1 to 127. If protobuf escapes a character that PrintsVerbatim lets through,
  // as it would "<" were that not listed there, the two texts differ and the failing character's
  // number is printed.
  for (int c = 1; c < 0x80; ++c) {
    const std::string text = absl::StrCat("a", std::string(1, static_cast<char>(c)), "b");
    EXPECT_EQ(JsonString(text), printed(text)) << "character " << c;
  }
  // The empty text takes the shortcut and gives just two quotes. The last two hold bytes above
  // 0x7f, which the shortcut refuses, so they go through protobuf's printer; the final one is
  // U+2028, the line separator.
  for (const std::string text : {"", "2026-12-16T09:00:00.5Z", "caf\xc3\xa9", "\xe2\x80\xa8"}) {
    EXPECT_EQ(JsonString(text), printed(text)) << text;
  }
}

TEST(JsonTextTest, StringsObjectsAndArrays) {
  // Members keep the order in which they were added.
  EXPECT_EQ(JsonObject().Add("b", "1").Add("a", JsonString("x\"\n")).Text(),
            "{\"b\":1,\"a\":\"x\\\"\\n\"}");
  // With no members there is no comma to place, and the braces must still close.
  EXPECT_EQ(JsonObject().Text(), "{}");
  EXPECT_EQ(JsonArray({}), "[]");
  // Bytes that are not UTF-8 have no JSON form; each becomes U+FFFD.
  Expected<google::protobuf::Value> loaded = LoadJson(JsonString("a\xff\xc0z"));
  ASSERT_TRUE(loaded);
  // The two bad bytes become two replacement characters, each EF BF BD in UTF-8, and the letters
  // around them stay.
  EXPECT_EQ(loaded->string_value(), "a\xef\xbf\xbd\xef\xbf\xbdz");
}

// JSON passes through compact and gets its line break added, whereas the YAML document already
// ends in one and must not get a second.
TEST(WriteStructuredTest, JsonAndYamlEachOneWriteWithLineBreak) {
  std::ostringstream json, yaml;
  ASSERT_FALSE(WriteStructured(json, OutputFormat::kJson, "{\"a\":[1]}"));
  ASSERT_FALSE(WriteStructured(yaml, OutputFormat::kYaml, "{\"a\":[1]}"));
  EXPECT_EQ(json.str(), "{\"a\":[1]}\n");
  EXPECT_EQ(yaml.str(), "a:\n- 1\n");
  std::ostringstream failed;
  // A stream that is already broken makes the write fail, which must come back as an error and not
  // be lost.
  failed.setstate(std::ios::badbit);
  EXPECT_TRUE(WriteStructured(failed, OutputFormat::kJson, "[]"));
}

}  // namespace
}  // namespace nimb::output
