#include "src/base/yaml_reader.h"

#include <yaml.h>

#include <unordered_set>
#include <utility>

#include "absl/strings/str_format.h"
#include "src/base/text.h"

namespace nimb::yaml {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kSeqTag = "tag:yaml.org,2002:seq";
constexpr std::string_view kMapTag = "tag:yaml.org,2002:map";

Error At(Mark mark, std::string_view what) {
  return Error::New(absl::StrFormat("yaml: line %d, column %d: %s", mark.line, mark.column, what));
}

std::string_view ShapeName(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kScalar:
      return "text";
    case Node::Kind::kSequence:
      return "a list";
    case Node::Kind::kMapping:
      return "a mapping";
    case Node::Kind::kAlias:
      return "an alias";
  }
  return "a node";
}

Error ShapeError(const Node& node, std::string_view target) {
  return At(node.mark, absl::StrFormat("cannot decode %s into %s", ShapeName(node), target));
}

// Tags are shown in their short form, as they are usually written.
std::string ShortTag(std::string_view tag) {
  if (tag.starts_with(kCoreTagPrefix))
    return absl::StrFormat("!!%s", tag.substr(kCoreTagPrefix.size()));
  return std::string(tag);
}

// Checks, in this order, what every decoder requires of its node: no alias,
// the expected kind and either no tag or the kind's own core tag.
Error Expect(const Node& node, Node::Kind kind, std::string_view kind_tag,
             std::string_view target) {
  if (node.kind == Node::Kind::kAlias) return At(node.mark, "aliases are not supported");
  if (node.kind != kind) return ShapeError(node, target);
  if (!node.tag.empty() && node.tag != "!" && node.tag != kind_tag) {
    return At(node.mark, "unsupported tag " + ShortTag(node.tag));
  }
  return Error();
}

// The text of a mapping key as a map stores it.
Expected<std::string_view> KeyText(const Node& key) {
  if (Error err = Expect(key, Node::Kind::kScalar, kStrTag, "a mapping key")) {
    return Unexpected(err);
  }
  return key.IsNull() ? std::string_view() : std::string_view(key.value);
}

Error DuplicateKey(const Node& mapping, size_t key_index, std::string_view key) {
  const Node& duplicate = mapping.items[key_index];
  for (size_t i = 0; i < key_index; i += 2) {
    const Node& earlier = mapping.items[i];
    Expected<std::string_view> text = KeyText(earlier);
    if (text && *text == key) {
      return At(duplicate.mark,
                absl::StrFormat("mapping key %s already defined at line %d, column %d", Quote(key),
                                earlier.mark.line, earlier.mark.column));
    }
  }
  return At(duplicate.mark, "mapping key " + Quote(key) + " already defined");
}

Mark MarkOf(const yaml_mark_t& mark) {
  return Mark{static_cast<uint32_t>(mark.line + 1), static_cast<uint32_t>(mark.column + 1)};
}

Error SyntaxError(const yaml_parser_t& parser) {
  switch (parser.error) {
    case YAML_MEMORY_ERROR:
      return Error::New("yaml: out of memory");
    case YAML_READER_ERROR:
      return Error::New(absl::StrFormat("yaml: byte offset %d: %s", parser.problem_offset,
                                        parser.problem ? parser.problem : "invalid input"));
    default: {
      std::string what = parser.problem ? parser.problem : "invalid YAML";
      if (parser.context) (what += " ") += parser.context;
      return At(MarkOf(parser.problem_mark), what);
    }
  }
}

std::string_view CText(const yaml_char_t* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

// Owns one libyaml event.
struct Event {
  yaml_event_t event{};
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { yaml_event_delete(&event); }
};

}  // namespace

bool Node::IsNull() const {
  if (kind != Kind::kScalar) return false;
  if (tag == kNullTag) return true;
  if (!tag.empty() || !plain) return false;
  return value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL";
}

const Error& EndOfInput() {
  static const Error* const eof = new Error(Error::New("EOF"));
  return *eof;
}

struct DocumentReader::Parser {
  yaml_parser_t parser;
  bool started = false;
  bool finished = false;
  Error failed;
  std::unordered_set<std::string> anchors;  // of the current document

  explicit Parser(std::string_view input) {
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(input.data()),
                                 input.size());
  }
  ~Parser() { yaml_parser_delete(&parser); }

  // Replaces `event` with the next one; false (and `failed` set) on error.
  bool Parse(Event& event) {
    yaml_event_delete(&event.event);
    if (yaml_parser_parse(&parser, &event.event)) return true;
    failed = SyntaxError(parser);
    return false;
  }

  Error Fail(Error err) {
    failed = std::move(err);
    return failed;
  }

  // Builds the tree of one node with an explicit stack, so that deep
  // nesting costs heap rather than call stack.
  Expected<Node> ReadNode(Event& event) {
    std::vector<Node> open;
    for (;;) {
      if (!Parse(event)) return Unexpected(failed);
      const yaml_event_t& e = event.event;
      Node node;
      node.mark = MarkOf(e.start_mark);
      std::string_view anchor;
      switch (e.type) {
        case YAML_SCALAR_EVENT:
          node.kind = Node::Kind::kScalar;
          node.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
          node.tag = CText(e.data.scalar.tag);
          node.value.assign(reinterpret_cast<const char*>(e.data.scalar.value),
                            e.data.scalar.length);
          anchor = CText(e.data.scalar.anchor);
          break;
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          if (open.size() >= kMaxNestingDepth) {
            return Unexpected(Fail(
                At(node.mark, absl::StrFormat("nesting exceeds %d levels", kMaxNestingDepth))));
          }
          bool sequence = e.type == YAML_SEQUENCE_START_EVENT;
          node.kind = sequence ? Node::Kind::kSequence : Node::Kind::kMapping;
          node.tag = CText(sequence ? e.data.sequence_start.tag : e.data.mapping_start.tag);
          anchor = CText(sequence ? e.data.sequence_start.anchor : e.data.mapping_start.anchor);
          if (!anchor.empty()) anchors.emplace(anchor);
          open.push_back(std::move(node));
          continue;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          node = std::move(open.back());
          open.pop_back();
          break;
        case YAML_ALIAS_EVENT:
          node.kind = Node::Kind::kAlias;
          node.value = CText(e.data.alias.anchor);
          if (!anchors.contains(node.value)) {
            return Unexpected(Fail(At(node.mark, "unknown anchor " + Quote(node.value))));
          }
          break;
        default:
          return Unexpected(Fail(At(node.mark, "unexpected YAML event")));
      }
      if (!anchor.empty()) anchors.emplace(anchor);
      if (open.empty()) return node;
      open.back().items.push_back(std::move(node));
    }
  }

  Expected<Node> NextDocument() {
    if (failed) return Unexpected(failed);
    if (finished) return Unexpected(EndOfInput());
    Event event;
    if (!started) {
      if (!Parse(event)) return Unexpected(failed);  // the stream start
      started = true;
    }
    if (!Parse(event)) return Unexpected(failed);
    if (event.event.type == YAML_STREAM_END_EVENT) {
      finished = true;
      return Unexpected(EndOfInput());
    }
    anchors.clear();
    Expected<Node> root = ReadNode(event);
    if (!root) return root;
    if (!Parse(event)) return Unexpected(failed);  // the document end
    return root;
  }
};

DocumentReader::DocumentReader(std::string_view input) : parser_(std::make_unique<Parser>(input)) {}

DocumentReader::~DocumentReader() = default;

Expected<Node> DocumentReader::Next() { return parser_->NextDocument(); }

Error DecodeText(Node& node, std::string& out) {
  if (node.IsNull()) return Error();
  if (Error err = Expect(node, Node::Kind::kScalar, kStrTag, "text")) return err;
  out = std::move(node.value);
  return Error();
}

Error DecodeBool(const Node& node, bool& out) {
  if (node.IsNull()) return Error();
  if (Error err = Expect(node, Node::Kind::kScalar, kStrTag, "a boolean")) return err;
  if (node.plain && node.tag.empty()) {
    const std::string& v = node.value;
    if (v == "true" || v == "True" || v == "TRUE") {
      out = true;
      return Error();
    }
    if (v == "false" || v == "False" || v == "FALSE") {
      out = false;
      return Error();
    }
  }
  return At(node.mark, "cannot decode text into a boolean (want true or false)");
}

Error DecodeTextList(Node& node, std::vector<std::string>& out) {
  return internal::DecodeList(node, "text",
                              [&](Node& item) { return DecodeText(item, out.emplace_back()); });
}

namespace internal {

Error DecodeRecord(Node& node, std::string_view type_name, size_t field_count,
                   absl::FunctionRef<std::string_view(size_t)> key_of,
                   absl::FunctionRef<Error(size_t, Node&)> decode_field) {
  if (node.IsNull()) return Error();
  if (Error err =
          Expect(node, Node::Kind::kMapping, kMapTag, absl::StrFormat("type %s", type_name))) {
    return err;
  }
  std::vector<bool> seen(field_count);
  for (size_t i = 0; i + 1 < node.items.size(); i += 2) {
    Node& key = node.items[i];
    if (Error err = Expect(key, Node::Kind::kScalar, kStrTag, "a mapping key")) return err;
    size_t field = 0;
    while (field < field_count && key_of(field) != key.value) ++field;
    if (field == field_count) {
      return At(key.mark, absl::StrFormat("field %s not found in type %s", key.value, type_name));
    }
    if (seen[field]) return DuplicateKey(node, i, key.value);
    seen[field] = true;
    if (Error err = decode_field(field, node.items[i + 1])) return err;
  }
  return Error();
}

Error DecodeList(Node& node, std::string_view item_type,
                 absl::FunctionRef<Error(Node&)> decode_item) {
  if (node.IsNull()) return Error();
  if (Error err = Expect(node, Node::Kind::kSequence, kSeqTag,
                         absl::StrFormat("a list of %s", item_type))) {
    return err;
  }
  for (Node& item : node.items) {
    if (Error err = decode_item(item)) return err;
  }
  return Error();
}

}  // namespace internal

Error DecodeMap(Node& node, std::string_view value_type,
                absl::FunctionRef<Error(std::string key, Node& value)> decode_entry) {
  if (node.IsNull()) return Error();
  if (Error err = Expect(node, Node::Kind::kMapping, kMapTag,
                         absl::StrFormat("a mapping of %s", value_type))) {
    return err;
  }
  std::unordered_set<std::string_view> seen;
  for (size_t i = 0; i + 1 < node.items.size(); i += 2) {
    Expected<std::string_view> key = KeyText(node.items[i]);
    if (!key) return key.error();
    if (!seen.insert(*key).second) return DuplicateKey(node, i, *key);
    if (Error err = decode_entry(std::string(*key), node.items[i + 1])) return err;
  }
  return Error();
}

Error CheckDocument(const Node& node) {
  if (node.kind == Node::Kind::kMapping) {
    std::unordered_set<std::string_view> seen;
    for (size_t i = 0; i + 1 < node.items.size(); i += 2) {
      const Node& key = node.items[i];
      if (key.kind == Node::Kind::kScalar && !seen.insert(key.value).second) {
        return DuplicateKey(node, i, key.value);
      }
    }
  }
  for (const Node& item : node.items) {
    if (Error err = CheckDocument(item)) return err;
  }
  return Error();
}

}  // namespace nimb::yaml
