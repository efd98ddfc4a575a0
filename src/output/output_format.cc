#include "src/output/output_format.h"

#include <yaml.h>

#include <algorithm>
#include <string_view>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "google/protobuf/struct.pb.h"
#include "google/protobuf/util/json_util.h"
#include "src/base/output.h"
#include "src/base/text.h"
#include "src/base/yaml_writer.h"

namespace nimb::output {
namespace {

namespace pb = google::protobuf;

// Whether protobuf's JSON printer writes `text` unchanged between quotes:
// printable ASCII but for the characters it escapes (the quote and the
// backslash, and those it escapes for embedding in HTML).
bool PrintsVerbatim(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return c >= 0x20 && c < 0x7f && !std::string_view("\"\\<>&'=").contains(c);
  });
}

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ValidUtf8(std::string_view text) {
  std::string valid;
  valid.reserve(text.size());
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    if (d.valid) {
      valid.append(text.substr(0, d.size));
    } else {
      AppendRune(valid, 0xFFFD);
    }
    text.remove_prefix(d.size);
  }
  return valid;
}

// A JSON number, boolean or null as a YAML plain scalar that YAML 1.1
// loaders read as the same value too: they want a dot in a float with an
// exponent ("1e-05" becomes "1.0e-05").
std::string YamlPlain(std::string_view json_literal) {
  std::string plain(json_literal);
  bool number = !plain.empty() && (plain[0] == '-' || absl::ascii_isdigit(plain[0]));
  size_t exponent = plain.find_first_of("eE");
  if (number && exponent != std::string::npos && plain.find('.') == std::string::npos) {
    plain.insert(exponent, ".0");
  }
  return plain;
}

yaml_scalar_style_t YamlStyle(std::string_view text) {
  switch (yaml::ChooseStyle(text)) {
    case yaml::ScalarStyle::kPlain:
      return YAML_PLAIN_SCALAR_STYLE;
    case yaml::ScalarStyle::kLiteral:
      return YAML_LITERAL_SCALAR_STYLE;
    case yaml::ScalarStyle::kDoubleQuoted:
      break;
  }
  return YAML_DOUBLE_QUOTED_SCALAR_STYLE;
}

// The event to emit for a parsed JSON event: collections in block style,
// JSON strings (the quoted scalars) in the style that keeps them texts, and
// numbers, booleans and null (the plain scalars) as they are.
bool BlockEvent(const yaml_event_t& in, yaml_event_t* out) {
  switch (in.type) {
    case YAML_STREAM_START_EVENT:
      return yaml_stream_start_event_initialize(out, YAML_UTF8_ENCODING);
    case YAML_STREAM_END_EVENT:
      return yaml_stream_end_event_initialize(out);
    case YAML_DOCUMENT_START_EVENT:
      return yaml_document_start_event_initialize(out, nullptr, nullptr, nullptr, 1);
    case YAML_DOCUMENT_END_EVENT:
      return yaml_document_end_event_initialize(out, 1);
    case YAML_MAPPING_START_EVENT:
      return yaml_mapping_start_event_initialize(out, nullptr, nullptr, 1,
                                                 YAML_BLOCK_MAPPING_STYLE);
    case YAML_MAPPING_END_EVENT:
      return yaml_mapping_end_event_initialize(out);
    case YAML_SEQUENCE_START_EVENT:
      return yaml_sequence_start_event_initialize(out, nullptr, nullptr, 1,
                                                  YAML_BLOCK_SEQUENCE_STYLE);
    case YAML_SEQUENCE_END_EVENT:
      return yaml_sequence_end_event_initialize(out);
    case YAML_SCALAR_EVENT: {
      std::string_view value(reinterpret_cast<const char*>(in.data.scalar.value),
                             in.data.scalar.length);
      bool json_literal = in.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
      std::string text = json_literal ? YamlPlain(value) : std::string(value);
      yaml_scalar_style_t style = json_literal ? YAML_PLAIN_SCALAR_STYLE : YamlStyle(value);
      return yaml_scalar_event_initialize(out, nullptr, nullptr,
                                          reinterpret_cast<yaml_char_t*>(text.data()),
                                          static_cast<int>(text.size()), 1, 1, style);
    }
    default:
      return false;
  }
}

int AppendToString(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

}  // namespace

OutputFormat OutputFlag::format() const {
  if (text == "json") return OutputFormat::kJson;
  if (text == "yaml") return OutputFormat::kYaml;
  return OutputFormat::kTable;
}

Expected<std::string> MessageJson(const google::protobuf::Message& message) {
  pb::util::JsonPrintOptions options;
  options.always_print_primitive_fields = true;
  options.preserve_proto_field_names = false;
  std::string json;
  pb::util::Status status = pb::util::MessageToJsonString(message, &json, options);
  if (!status.ok()) {
    return Unexpected(Error::New(absl::StrCat("print ", message.GetTypeName(),
                                              " as JSON: ", std::string(status.message()))));
  }
  return json;
}

std::string JsonString(std::string_view text) {
  // Going through a message costs microseconds of reflection per string,
  // which a log stream of many lines a second feels; the text that needs no
  // escaping, nearly all of it, is quoted here.
  if (PrintsVerbatim(text)) return std::string("\"").append(text).append("\"");
  pb::Value value;
  value.set_string_value(ValidUtf8(text));
  // A string value always prints: it is valid UTF-8 and has no type to
  // resolve.
  return *MessageJson(value);
}

std::string JsonBool(bool value) { return value ? "true" : "false"; }

JsonObject& JsonObject::Add(std::string_view key, std::string_view json) {
  if (members_.size() > 1) members_ += ",";
  absl::StrAppend(&members_, JsonString(key), ":", absl::string_view(json.data(), json.size()));
  return *this;
}

std::string JsonArray(const std::vector<std::string>& elements) {
  return absl::StrCat("[", absl::StrJoin(elements, ","), "]");
}

Expected<std::string> JsonToYaml(std::string_view json) {
  yaml_parser_t parser;
  yaml_emitter_t emitter;
  yaml_parser_initialize(&parser);
  yaml_emitter_initialize(&emitter);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(json.data()),
                               json.size());
  std::string document;
  yaml_emitter_set_output(&emitter, AppendToString, &document);
  yaml_emitter_set_unicode(&emitter, 1);
  yaml_emitter_set_width(&emitter, -1);
  yaml_emitter_set_indent(&emitter, 2);

  Error err;
  for (bool done = false; !done && !err;) {
    yaml_event_t in;
    if (!yaml_parser_parse(&parser, &in)) {
      err = Error::New(absl::StrCat("read JSON output: ", parser.problem ? parser.problem : ""));
      break;
    }
    done = in.type == YAML_STREAM_END_EVENT;
    yaml_event_t out;
    if (!BlockEvent(in, &out)) {
      err = Error::New("convert JSON output to YAML");
    } else if (!yaml_emitter_emit(&emitter, &out)) {  // takes `out` in every case
      err = Error::New(absl::StrCat("emit YAML: ", emitter.problem ? emitter.problem : ""));
    }
    yaml_event_delete(&in);
  }
  yaml_emitter_delete(&emitter);
  yaml_parser_delete(&parser);
  if (err) return Unexpected(err);
  return document;
}

Error WriteStructured(std::ostream& out, OutputFormat format, std::string_view json) {
  if (format != OutputFormat::kYaml) return WriteTo(out, std::string(json) + "\n");
  Expected<std::string> yaml = JsonToYaml(json);
  if (!yaml) return yaml.error();
  return WriteTo(out, *yaml);
}

}  // namespace nimb::output
