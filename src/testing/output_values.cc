/*
 * Reads JSON and YAML into the same protobuf Value trees, so that two outputs can be compared by
 * value. JSON goes through protobuf's own parser. For YAML, YamlLoader pulls libyaml events in
 * stream order and Node builds the tree by recursion, with ResolvePlain giving unquoted scalars
 * their type. A Value with no kind set is Node's signal for the end of a collection; every real
 * node has a kind. The first error ends the load and is returned to the caller.
 */
#include "src/testing/output_values.h"

#include <yaml.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>

#include "google/protobuf/util/json_util.h"
#include "google/protobuf/util/message_differencer.h"

namespace nimb::testing {
namespace {

namespace pb = google::protobuf;

// The core schema's resolution of a plain scalar.
pb::Value ResolvePlain(const std::string& text) {
  // The empty last alternative makes a missing value, as in `key:`, null.
  static const std::regex kNull("null|Null|NULL|~|");
  static const std::regex kTrue("true|True|TRUE");
  static const std::regex kFalse("false|False|FALSE");
  static const std::regex kDecimal("[-+]?[0-9]+");
  static const std::regex kOctal("0o[0-7]+");
  static const std::regex kHex("0x[0-9a-fA-F]+");
  static const std::regex kFloat("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  static const std::regex kInfinity("([-+]?)\\.(inf|Inf|INF)");
  static const std::regex kNaN("\\.(nan|NaN|NAN)");
  pb::Value value;
  std::smatch match;
  if (std::regex_match(text, kNull)) {
    value.set_null_value(pb::NULL_VALUE);
  } else if (std::regex_match(text, kTrue) || std::regex_match(text, kFalse)) {
    value.set_bool_value(std::regex_match(text, kTrue));
  } else if (std::regex_match(text, kDecimal) || std::regex_match(text, kFloat)) {
    // Octal needs the 0o prefix, so 010 is decimal ten. All numbers become doubles, so integers
    // beyond 2^53 may lose precision.
    value.set_number_value(std::strtod(text.c_str(), nullptr));
  } else if (std::regex_match(text, kOctal)) {
    // strtoull gets only the digits after the prefix: 0o17 gives 15, and in the next branch 0x1F
    // gives 31.
    value.set_number_value(static_cast<double>(std::strtoull(text.c_str() + 2, nullptr, 8)));
  } else if (std::regex_match(text, kHex)) {
    value.set_number_value(static_cast<double>(std::strtoull(text.c_str() + 2, nullptr, 16)));
  } else if (std::regex_match(text, match, kInfinity)) {
    value.set_number_value(match[1] == "-" ? -INFINITY : INFINITY);
  } else if (std::regex_match(text, kNaN)) {
    value.set_number_value(NAN);
  } else {
    value.set_string_value(text);
  }
  return value;
}

class YamlLoader {
 public:
  // libyaml keeps a pointer into `yaml`, so the text must outlive the loader.
  explicit YamlLoader(std::string_view yaml) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(yaml.data()),
                                 yaml.size());
  }
  ~YamlLoader() { yaml_parser_delete(&parser_); }

  Expected<pb::Value> Document() {
    for (yaml_event_type_t skip : {YAML_STREAM_START_EVENT, YAML_DOCUMENT_START_EVENT}) {
      if (Error err = Expect(skip)) return Unexpected(err);
    }
    Expected<pb::Value> root = Node();
    if (!root) return root;
    // A second document would bring another start event here and so fail, as empty input does in
    // the first loop.
    for (yaml_event_type_t skip : {YAML_DOCUMENT_END_EVENT, YAML_STREAM_END_EVENT}) {
      if (Error err = Expect(skip)) return Unexpected(err);
    }
    return root;
  }

 private:
  struct Event {
    // Uninitialised until Next fills it, so an Event must go through Next before it is destroyed.
    yaml_event_t e;
    ~Event() { yaml_event_delete(&e); }
  };

  Error Next(Event& event) {
    if (!yaml_parser_parse(&parser_, &event.e)) {
      event.e.type = YAML_NO_EVENT;
      return Error::New(std::string("yaml: ") + (parser_.problem ? parser_.problem : "?"));
    }
    return Error();
  }

  Error Expect(yaml_event_type_t type) {
    Event event;
    if (Error err = Next(event)) return err;
    if (event.e.type != type) return Error::New("yaml: unexpected event");
    return Error();
  }

  // Consumes one node with all its children. For [1, 2] the start event leads to three inner
  // calls: two return numbers, and the third meets the end event and returns a Value without a
  // kind, which ends the loop.
  Expected<pb::Value> Node() {
    Event event;
    if (Error err = Next(event)) return Unexpected(err);
    pb::Value value;
    switch (event.e.type) {
      case YAML_SCALAR_EVENT: {
        std::string text(reinterpret_cast<const char*>(event.e.data.scalar.value),
                         event.e.data.scalar.length);
        if (event.e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE) return ResolvePlain(text);
        value.set_string_value(text);
        return value;
      }
      case YAML_SEQUENCE_START_EVENT: {
        pb::ListValue* list = value.mutable_list_value();
        while (true) {
          Expected<pb::Value> item = Node();
          if (!item) return item;
          if (item->kind_case() == pb::Value::KIND_NOT_SET) return value;  // the end
          *list->add_values() = *std::move(item);
        }
      }
      case YAML_MAPPING_START_EVENT: {
        pb::Struct* mapping = value.mutable_struct_value();
        while (true) {
          Expected<pb::Value> key = Node();
          if (!key) return key;
          if (key->kind_case() == pb::Value::KIND_NOT_SET) return value;
          if (key->kind_case() != pb::Value::kStringValue) {
            return Unexpected(Error::New("yaml: a key that is not a string"));
          }
          // libyaml supplies an empty scalar for an absent value, so no end event can arrive here.
          // A repeated key keeps its last value.
          Expected<pb::Value> item = Node();
          if (!item) return item;
          (*mapping->mutable_fields())[key->string_value()] = *std::move(item);
        }
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        return pb::Value();  // no kind: the end of the enclosing collection
      default:
        return Unexpected(Error::New("yaml: unexpected event (anchor, alias or tag?)"));
    }
  }

  yaml_parser_t parser_;
};

}  // namespace

Expected<pb::Value> LoadJson(std::string_view json) {
  pb::Value value;
  pb::util::Status status = pb::util::JsonStringToMessage(std::string(json), &value);
  if (!status.ok()) return Unexpected(Error::New("json: " + std::string(status.message())));
  return value;
}

Expected<pb::Value> LoadYaml(std::string_view yaml) { return YamlLoader(yaml).Document(); }

bool SameValue(const pb::Value& a, const pb::Value& b) {
  // Struct fields match by key whatever their order; list values must agree in order.
  return pb::util::MessageDifferencer::Equals(a, b);
}

}  // namespace nimb::testing
