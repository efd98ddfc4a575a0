#include "src/base/yaml_reader.h"

#include <yaml.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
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

// A position in the input, both counted from 1.
struct Mark {
  size_t line = 0;
  size_t column = 0;
};

Mark MarkOf(const yaml_mark_t& mark) { return Mark{mark.line + 1, mark.column + 1}; }

Error At(Mark mark, std::string_view what) {
  return Error::New(absl::StrFormat("yaml: line %d, column %d: %s", mark.line, mark.column, what));
}

std::string_view View(const yaml_char_t* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

std::string_view ScalarValue(const yaml_event_t& e) {
  return std::string_view(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
}

std::string_view TagOf(const yaml_event_t& e) {
  switch (e.type) {
    case YAML_SCALAR_EVENT:
      return View(e.data.scalar.tag);
    case YAML_SEQUENCE_START_EVENT:
      return View(e.data.sequence_start.tag);
    case YAML_MAPPING_START_EVENT:
      return View(e.data.mapping_start.tag);
    default:
      return {};
  }
}

std::string_view AnchorOf(const yaml_event_t& e) {
  switch (e.type) {
    case YAML_SCALAR_EVENT:
      return View(e.data.scalar.anchor);
    case YAML_SEQUENCE_START_EVENT:
      return View(e.data.sequence_start.anchor);
    case YAML_MAPPING_START_EVENT:
      return View(e.data.mapping_start.anchor);
    default:
      return {};
  }
}

bool IsPlain(const yaml_event_t& e) {
  return e.type == YAML_SCALAR_EVENT && e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE &&
         TagOf(e).empty();
}

// A plain untagged ~, null, Null, NULL or nothing, or a scalar tagged !!null.
bool IsNull(const yaml_event_t& e) {
  if (e.type != YAML_SCALAR_EVENT) return false;
  if (TagOf(e) == kNullTag) return true;
  if (!IsPlain(e)) return false;
  std::string_view v = ScalarValue(e);
  return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

std::string_view ShapeName(const yaml_event_t& e) {
  switch (e.type) {
    case YAML_SCALAR_EVENT:
      return "text";
    case YAML_SEQUENCE_START_EVENT:
      return "a list";
    default:
      return "a mapping";
  }
}

// Tags are shown in their short form, as they are usually written.
std::string ShortTag(std::string_view tag) {
  if (tag.starts_with(kCoreTagPrefix)) {
    return absl::StrFormat("!!%s", tag.substr(kCoreTagPrefix.size()));
  }
  return std::string(tag);
}

// Checks, in this order, what every decoder requires of its node: the
// expected kind and either no tag or the kind's own core tag.
Error Expect(const yaml_event_t& e, yaml_event_type_t type, std::string_view kind_tag,
             std::string_view target) {
  if (e.type != type) {
    return At(MarkOf(e.start_mark),
              absl::StrFormat("cannot decode %s into %s", ShapeName(e), target));
  }
  std::string_view tag = TagOf(e);
  if (!tag.empty() && tag != "!" && tag != kind_tag) {
    return At(MarkOf(e.start_mark), "unsupported tag " + ShortTag(tag));
  }
  return Error();
}

Error DuplicateKey(Mark mark, std::string_view key, Mark earlier) {
  return At(mark, absl::StrFormat("mapping key %s already defined at line %d, column %d",
                                  Quote(key), earlier.line, earlier.column));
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

// An event that owns its strings, kept for replaying an anchored node.
class OwnedEvent {
 public:
  // A copy of `from` without its anchor, at the same place in the input.
  explicit OwnedEvent(const yaml_event_t& from) {
    switch (from.type) {
      case YAML_SCALAR_EVENT: {
        const auto& d = from.data.scalar;
        yaml_scalar_event_initialize(&event_, nullptr, d.tag, d.value, static_cast<int>(d.length),
                                     d.plain_implicit, d.quoted_implicit, d.style);
        break;
      }
      case YAML_SEQUENCE_START_EVENT: {
        const auto& d = from.data.sequence_start;
        yaml_sequence_start_event_initialize(&event_, nullptr, d.tag, d.implicit, d.style);
        break;
      }
      case YAML_MAPPING_START_EVENT: {
        const auto& d = from.data.mapping_start;
        yaml_mapping_start_event_initialize(&event_, nullptr, d.tag, d.implicit, d.style);
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
        yaml_sequence_end_event_initialize(&event_);
        break;
      case YAML_MAPPING_END_EVENT:
        yaml_mapping_end_event_initialize(&event_);
        break;
      case YAML_ALIAS_EVENT:
        yaml_alias_event_initialize(&event_, from.data.alias.anchor);
        break;
      default:
        break;
    }
    event_.start_mark = from.start_mark;
    event_.end_mark = from.end_mark;
  }
  ~OwnedEvent() { yaml_event_delete(&event_); }
  OwnedEvent(const OwnedEvent& other) : OwnedEvent(other.event_) {}
  OwnedEvent(OwnedEvent&& other) noexcept : event_(other.event_) { other.event_ = {}; }
  OwnedEvent& operator=(OwnedEvent other) noexcept {
    std::swap(event_, other.event_);
    return *this;
  }

  const yaml_event_t& event() const { return event_; }
  // Hands the event and its strings over to `to`.
  void MoveTo(yaml_event_t& to) {
    to = event_;
    event_ = yaml_event_t{};
  }

 private:
  yaml_event_t event_{};
};

Error UnknownAnchor(const yaml_event_t& alias) {
  return At(MarkOf(alias.start_mark), "unknown anchor " + Quote(View(alias.data.alias.anchor)));
}

// What replaying one event costs: one, plus the length of its text.
size_t ReplayCost(const yaml_event_t& e) {
  return 1 + (e.type == YAML_SCALAR_EVENT ? e.data.scalar.length : 0);
}

}  // namespace

const Error& EndOfInput() {
  static const Error* const eof = new Error(Error::New("EOF"));
  return *eof;
}

// The libyaml parser with one event of lookahead.
struct Decoder::Parser {
  yaml_parser_t parser;
  yaml_event_t event{};
  bool loaded = false;  // whether `event` is the next, unconsumed event
  bool started = false;
  bool finished = false;
  Error failed;
  size_t depth = 0;
  std::unordered_set<std::string> anchors;  // of the current document

  // Anchored nodes of the current document as they were read, those still
  // open with the depth at which they close, and the events of aliases
  // waiting to be read.
  struct Recording {
    std::string anchor;
    size_t depth;
    std::vector<OwnedEvent> events;
  };
  std::unordered_map<std::string, std::vector<OwnedEvent>> recorded;
  std::vector<Recording> recording;
  std::deque<OwnedEvent> replay;
  size_t replayed = 0;  // ReplayCost of the document's aliases so far

  explicit Parser(std::string_view input) {
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(input.data()),
                                 input.size());
  }
  ~Parser() {
    yaml_event_delete(&event);
    yaml_parser_delete(&parser);
  }

  Error Fail(Error err) {
    failed = std::move(err);
    return failed;
  }

  void StartDocument() {
    anchors.clear();
    recorded.clear();
    recording.clear();
    replay.clear();
    replayed = 0;
  }

  // Puts the events of the node that `alias` names in front of the input.
  Error Expand(const yaml_event_t& alias) {
    std::string name(View(alias.data.alias.anchor));
    if (!anchors.contains(name)) return Fail(UnknownAnchor(alias));
    auto found = recorded.find(name);
    if (found == recorded.end()) {
      return Fail(At(MarkOf(alias.start_mark), "anchor " + Quote(name) + " contains itself"));
    }
    for (const OwnedEvent& e : found->second) replayed += ReplayCost(e.event());
    if (replayed > kMaxAliasExpansion) {
      return Fail(At(MarkOf(alias.start_mark),
                     absl::StrFormat("aliases expand beyond %d bytes", kMaxAliasExpansion)));
    }
    replay.insert(replay.begin(), found->second.begin(), found->second.end());
    return Error();
  }

  // Adds the loaded event to the anchored nodes being read, starts
  // recording a node with an anchor and keeps those that are complete.
  void Record() {
    for (Recording& r : recording) r.events.emplace_back(event);
    if (std::string_view anchor = AnchorOf(event); !anchor.empty()) {
      anchors.emplace(anchor);
      Recording node{std::string(anchor), depth, {}};
      node.events.emplace_back(event);
      if (event.type == YAML_SCALAR_EVENT) {
        recorded[node.anchor] = std::move(node.events);
      } else {
        recording.push_back(std::move(node));
      }
    }
    while (!recording.empty() && recording.back().depth > depth) {
      recorded[recording.back().anchor] = std::move(recording.back().events);
      recording.pop_back();
    }
  }

  // Loads the next event unless it is loaded already, and checks what the
  // event parser leaves to its user: nesting depth and known anchors. An
  // alias stands for the node it names when `expand`, and is an event of its
  // own otherwise.
  Error Peek(bool expand = true) {
    if (failed) return failed;
    if (loaded) return Error();
    while (true) {
      yaml_event_delete(&event);
      if (!replay.empty()) {
        replay.front().MoveTo(event);
        replay.pop_front();
      } else if (!yaml_parser_parse(&parser, &event)) {
        return Fail(SyntaxError(parser));
      }
      if (!expand || event.type != YAML_ALIAS_EVENT) break;
      if (Error err = Expand(event)) return err;
    }
    loaded = true;
    switch (event.type) {
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        if (++depth > kMaxNestingDepth) {
          return Fail(At(MarkOf(event.start_mark),
                         absl::StrFormat("nesting exceeds %d levels", kMaxNestingDepth)));
        }
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        --depth;
        break;
      case YAML_ALIAS_EVENT:
        if (!anchors.contains(std::string(View(event.data.alias.anchor)))) {
          return Fail(UnknownAnchor(event));
        }
        break;
      default:
        break;
    }
    Record();
    return Error();
  }

  void Consume() { loaded = false; }

  // Consumes the next event, which must be of `type`.
  Error Take(yaml_event_type_t type) {
    if (Error err = Peek()) return err;
    if (event.type != type) return Fail(At(MarkOf(event.start_mark), "unexpected YAML event"));
    Consume();
    return Error();
  }
};

struct DecoderAccess {
  using Parser = Decoder::Parser;
  static Parser& Of(Decoder& decoder) { return *decoder.parser_; }
};

namespace {
using Parser = DecoderAccess::Parser;
}  // namespace

Decoder::Decoder(std::string_view input) : parser_(std::make_unique<Parser>(input)) {}

Decoder::~Decoder() = default;

Error Decoder::NextDocument() {
  Parser& p = *parser_;
  if (p.failed) return p.failed;
  if (p.finished) return EndOfInput();
  if (!p.started) {
    if (Error err = p.Take(YAML_STREAM_START_EVENT)) return err;
    p.started = true;
  }
  if (Error err = p.Peek()) return err;
  if (p.event.type == YAML_STREAM_END_EVENT) {
    p.Consume();
    p.finished = true;
    return EndOfInput();
  }
  p.StartDocument();
  return p.Take(YAML_DOCUMENT_START_EVENT);
}

Error Decoder::EndDocument() { return parser_->Take(YAML_DOCUMENT_END_EVENT); }

Error Decoder::Skip(bool check_keys) {
  // One frame per open collection; mappings alternate between key and value.
  struct Frame {
    bool mapping = false;
    bool at_key = true;
    std::unordered_map<std::string, Mark> keys;
  };
  Parser& p = *parser_;
  std::vector<Frame> open;
  do {
    if (Error err = p.Peek(/*expand=*/false)) return err;
    const yaml_event_t& e = p.event;
    bool ends = e.type == YAML_SEQUENCE_END_EVENT || e.type == YAML_MAPPING_END_EVENT;
    if (ends) {
      open.pop_back();
    } else if (!open.empty() && open.back().mapping) {
      Frame& mapping = open.back();
      if (check_keys && mapping.at_key && e.type == YAML_SCALAR_EVENT) {
        auto [it, inserted] = mapping.keys.emplace(ScalarValue(e), MarkOf(e.start_mark));
        if (!inserted) {
          return p.Fail(DuplicateKey(MarkOf(e.start_mark), ScalarValue(e), it->second));
        }
      }
      mapping.at_key = !mapping.at_key;
    }
    if (e.type == YAML_SEQUENCE_START_EVENT || e.type == YAML_MAPPING_START_EVENT) {
      open.emplace_back();
      open.back().mapping = e.type == YAML_MAPPING_START_EVENT;
    }
    p.Consume();
  } while (!open.empty());
  return Error();
}

Error DecodeText(Decoder& decoder, std::string& out) {
  Parser& p = DecoderAccess::Of(decoder);
  if (Error err = p.Peek()) return err;
  if (!IsNull(p.event)) {
    if (Error err = Expect(p.event, YAML_SCALAR_EVENT, kStrTag, "text")) return err;
    out.assign(ScalarValue(p.event));
  }
  p.Consume();
  return Error();
}

namespace {

// A boolean field takes the plain core-schema booleans, and also the words
// that YAML 1.1 reads as booleans, which hand-written files still use
// ("dhcp: yes"), whatever their quoting.
std::optional<bool> BooleanOf(const yaml_event_t& e) {
  std::string_view v = ScalarValue(e);
  if (IsPlain(e) && (v == "true" || v == "True" || v == "TRUE")) return true;
  if (IsPlain(e) && (v == "false" || v == "False" || v == "FALSE")) return false;
  for (std::string_view yes : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
    if (v == yes) return true;
  }
  for (std::string_view no : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
    if (v == no) return false;
  }
  return std::nullopt;
}

}  // namespace

Error DecodeBool(Decoder& decoder, bool& out) {
  Parser& p = DecoderAccess::Of(decoder);
  if (Error err = p.Peek()) return err;
  const yaml_event_t& e = p.event;
  if (!IsNull(e)) {
    if (Error err = Expect(e, YAML_SCALAR_EVENT, kStrTag, "a boolean")) return err;
    std::optional<bool> value = BooleanOf(e);
    if (!value) {
      return At(MarkOf(e.start_mark), "cannot decode text into a boolean (want true or false)");
    }
    out = *value;
  }
  p.Consume();
  return Error();
}

Error DecodeTextList(Decoder& decoder, std::vector<std::string>& out) {
  return DecodeList<std::string>(decoder, "text", DecodeText, out);
}

namespace {

// Consumes the start of a collection, or a null that stands for an empty
// one; `present` tells which.
Error StartCollection(Parser& p, yaml_event_type_t type, std::string_view kind_tag,
                      std::string_view target, bool& present) {
  if (Error err = p.Peek()) return err;
  present = !IsNull(p.event);
  if (present) {
    if (Error err = Expect(p.event, type, kind_tag, target)) return err;
  }
  p.Consume();
  return Error();
}

// Peeks at the next key of a mapping: false at the mapping's end (which is
// consumed), otherwise true with the key's text and position.
Expected<bool> NextKey(Parser& p, std::string_view& key, Mark& mark) {
  if (Error err = p.Peek()) return Unexpected(err);
  if (p.event.type == YAML_MAPPING_END_EVENT) {
    p.Consume();
    return false;
  }
  if (Error err = Expect(p.event, YAML_SCALAR_EVENT, kStrTag, "a mapping key")) {
    return Unexpected(err);
  }
  key = IsNull(p.event) ? std::string_view() : ScalarValue(p.event);
  mark = MarkOf(p.event.start_mark);
  return true;
}

}  // namespace

namespace internal {

Error DecodeRecord(Decoder& decoder, std::string_view type_name,
                   std::span<const std::string_view> keys,
                   absl::FunctionRef<Error(size_t)> decode_field) {
  Parser& p = DecoderAccess::Of(decoder);
  bool present = false;
  if (Error err = StartCollection(p, YAML_MAPPING_START_EVENT, kMapTag,
                                  absl::StrFormat("type %s", type_name), present)) {
    return err;
  }
  if (!present) return Error();
  std::vector<Mark> seen(keys.size());  // line 0: not seen yet
  for (;;) {
    std::string_view key;
    Mark mark;
    Expected<bool> more = NextKey(p, key, mark);
    if (!more) return more.error();
    if (!*more) return Error();
    key = ScalarValue(p.event);  // as written: a null key such as ~ names no field
    size_t field = 0;
    while (field < keys.size() && keys[field] != key) ++field;
    if (field == keys.size()) {
      return At(mark, absl::StrFormat("field %s not found in type %s", key, type_name));
    }
    if (seen[field].line != 0) return DuplicateKey(mark, key, seen[field]);
    seen[field] = mark;
    p.Consume();
    if (Error err = decode_field(field)) return err;
  }
}

Error DecodeList(Decoder& decoder, std::string_view item_type,
                 absl::FunctionRef<Error()> decode_item) {
  Parser& p = DecoderAccess::Of(decoder);
  bool present = false;
  if (Error err = StartCollection(p, YAML_SEQUENCE_START_EVENT, kSeqTag,
                                  absl::StrFormat("a list of %s", item_type), present)) {
    return err;
  }
  if (!present) return Error();
  for (;;) {
    if (Error err = p.Peek()) return err;
    if (p.event.type == YAML_SEQUENCE_END_EVENT) {
      p.Consume();
      return Error();
    }
    if (Error err = decode_item()) return err;
  }
}

}  // namespace internal

Error DecodeMap(Decoder& decoder, std::string_view value_type,
                absl::FunctionRef<Error(std::string key)> decode_entry) {
  Parser& p = DecoderAccess::Of(decoder);
  bool present = false;
  if (Error err = StartCollection(p, YAML_MAPPING_START_EVENT, kMapTag,
                                  absl::StrFormat("a mapping of %s", value_type), present)) {
    return err;
  }
  if (!present) return Error();
  std::unordered_map<std::string, Mark> seen;
  for (;;) {
    std::string_view key;
    Mark mark;
    Expected<bool> more = NextKey(p, key, mark);
    if (!more) return more.error();
    if (!*more) return Error();
    auto [it, inserted] = seen.emplace(key, mark);
    if (!inserted) return DuplicateKey(mark, key, it->second);
    p.Consume();
    if (Error err = decode_entry(it->first)) return err;
  }
}

}  // namespace nimb::yaml
