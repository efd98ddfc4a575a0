// Strict YAML reading for the configuration files: DocumentReader turns a
// YAML stream into one node tree per document (on libyaml's event parser),
// and the Decode* functions move the nodes into records, failing on every
// key that names no field, every key given twice and every value of the
// wrong shape, with the line and column where it happened.
//
// Aliases are rejected when decoding into records, so a document can never
// expand beyond its own size; nesting deeper than kMaxNestingDepth is a
// syntax error.
//
// Thread-safety: a DocumentReader is used by one thread at a time; the
// Decode* functions are pure apart from the nodes they consume.
#ifndef NIMB_BASE_YAML_READER_H_
#define NIMB_BASE_YAML_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "src/base/error.h"

namespace nimb::yaml {

inline constexpr size_t kMaxNestingDepth = 1000;

// A position in the input, both counted from 1.
struct Mark {
  uint32_t line = 0;
  uint32_t column = 0;
};

// One node of a document. Mappings hold their keys and values alternating
// in `items`; an alias holds the anchor's name in `value`.
struct Node {
  enum class Kind : uint8_t { kScalar, kSequence, kMapping, kAlias };

  Kind kind = Kind::kScalar;
  bool plain = false;  // a scalar written without quotes or block indicator
  Mark mark;
  std::string tag;  // the resolved tag, empty when none was written
  std::string value;
  std::vector<Node> items;

  // A plain untagged ~, null, Null, NULL or nothing, or a node tagged !!null.
  bool IsNull() const;
};

// The error of DocumentReader::Next when the stream holds no further
// document; its text is "EOF".
const Error& EndOfInput();

// Reads the documents of one YAML stream in order.
class DocumentReader {
 public:
  // `input` must outlive the reader.
  explicit DocumentReader(std::string_view input);
  ~DocumentReader();
  DocumentReader(const DocumentReader&) = delete;
  DocumentReader& operator=(const DocumentReader&) = delete;

  // The root of the next document, EndOfInput() after the last one, or the
  // syntax error found while reading it. After an error every further call
  // returns the same error.
  Expected<Node> Next();

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

// Decoders of single values. A null node leaves `out` as it is.
Error DecodeText(Node& node, std::string& out);
// Only true, True, TRUE, false, False and FALSE are booleans.
Error DecodeBool(const Node& node, bool& out);
Error DecodeTextList(Node& node, std::vector<std::string>& out);

// A record is decoded through a table of its fields, each a YAML key and the
// decoder of the value under that key.
template <class T>
struct Field {
  std::string_view key;
  Error (*decode)(Node& value, T& out);
};

namespace internal {
Error DecodeRecord(Node& node, std::string_view type_name, size_t field_count,
                   absl::FunctionRef<std::string_view(size_t)> key_of,
                   absl::FunctionRef<Error(size_t, Node&)> decode_field);
Error DecodeList(Node& node, std::string_view item_type,
                 absl::FunctionRef<Error(Node&)> decode_item);
}  // namespace internal

// A mapping whose keys all name fields of `fields`, each at most once.
template <class T>
Error DecodeRecord(Node& node, std::string_view type_name, std::span<const Field<T>> fields,
                   T& out) {
  return internal::DecodeRecord(
      node, type_name, fields.size(), [&](size_t i) { return fields[i].key; },
      [&](size_t i, Node& value) { return fields[i].decode(value, out); });
}

// A sequence of records, each decoded by `decode_item`.
template <class T>
Error DecodeList(Node& node, std::string_view item_type, Error (*decode_item)(Node&, T&),
                 std::vector<T>& out) {
  return internal::DecodeList(node, item_type,
                              [&](Node& item) { return decode_item(item, out.emplace_back()); });
}

// A mapping with text keys, each at most once; `decode_entry` is called for
// every entry in document order.
Error DecodeMap(Node& node, std::string_view value_type,
                absl::FunctionRef<Error(std::string key, Node& value)> decode_entry);

// Decodes a document into no particular record: it fails only where a
// generic decoder would, on a key given twice in one mapping.
Error CheckDocument(const Node& node);

}  // namespace nimb::yaml

#endif  // NIMB_BASE_YAML_READER_H_
