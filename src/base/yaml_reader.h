// Strict YAML reading for the configuration files. A Decoder walks a YAML
// stream document by document on libyaml's event parser, and the Decode*
// functions below move each node straight into a record field, without an
// intermediate tree: the cost stays close to that of the bare parse. They
// fail on every key that names no field, every key given twice and every
// value of the wrong shape, saying where ("yaml: line 3, column 5: ...").
//
// An alias decodes as a copy of the node it names. The copies of one
// document together may hold at most kMaxAliasExpansion bytes of text and
// events, so a small document cannot expand without bound; Skip leaves
// aliases unexpanded. Nesting deeper than kMaxNestingDepth is a syntax
// error.
//
// Thread-safety: a Decoder is used by one thread at a time.
#ifndef NIMB_BASE_YAML_READER_H_
#define NIMB_BASE_YAML_READER_H_

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "src/base/error.h"

namespace nimb::yaml {

inline constexpr size_t kMaxNestingDepth = 1000;
// The size of the largest configuration file, counted in bytes of text plus
// one per event.
inline constexpr size_t kMaxAliasExpansion = 4 << 20;

// The error of Decoder::NextDocument when the stream holds no further
// document; its text is "EOF".
const Error& EndOfInput();

// Reads the documents of one YAML stream in order. For each document:
// NextDocument, then exactly one Decode* call (or Skip) for its root node,
// then EndDocument. After a syntax error the decoder keeps returning it;
// after any other error it must not be used further.
class Decoder {
 public:
  // `input` must outlive the decoder.
  explicit Decoder(std::string_view input);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Starts the next document; EndOfInput() if the stream has none left.
  Error NextDocument();
  // Reads the end of the current document, after its root node.
  Error EndDocument();

  // Reads one node of any content. With `check_keys` it fails where a
  // generic decoder would: on a key given twice in one mapping.
  Error Skip(bool check_keys);

 private:
  friend struct DecoderAccess;
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

// Decoders of single values. A null value (~, null, Null, NULL, nothing,
// or !!null) leaves `out` as it is.
Error DecodeText(Decoder& decoder, std::string& out);
// Booleans are the plain true, True, TRUE, false, False and FALSE, and
// YAML 1.1's words y, yes, on, n, no, off in lower, capitalised or upper case.
Error DecodeBool(Decoder& decoder, bool& out);
Error DecodeTextList(Decoder& decoder, std::vector<std::string>& out);

// A record is decoded through a table of its fields, each a YAML key and the
// decoder of the value under that key.
template <class T>
struct Field {
  std::string_view key;
  Error (*decode)(Decoder& decoder, T& out);
};

namespace internal {
Error DecodeRecord(Decoder& decoder, std::string_view type_name,
                   std::span<const std::string_view> keys,
                   absl::FunctionRef<Error(size_t)> decode_field);
Error DecodeList(Decoder& decoder, std::string_view item_type,
                 absl::FunctionRef<Error()> decode_item);
}  // namespace internal

// A mapping whose keys all name fields of `fields`, each at most once.
template <class T, size_t N>
Error DecodeRecord(Decoder& decoder, std::string_view type_name,
                   const std::array<Field<T>, N>& fields, T& out) {
  std::array<std::string_view, N> keys;
  for (size_t i = 0; i < N; ++i) keys[i] = fields[i].key;
  return internal::DecodeRecord(decoder, type_name, keys,
                                [&](size_t i) { return fields[i].decode(decoder, out); });
}

// A sequence of values, each decoded by `decode_item`.
template <class T>
Error DecodeList(Decoder& decoder, std::string_view item_type, Error (*decode_item)(Decoder&, T&),
                 std::vector<T>& out) {
  return internal::DecodeList(decoder, item_type,
                              [&] { return decode_item(decoder, out.emplace_back()); });
}

// A mapping with text keys, each at most once; `decode_entry` is called for
// every entry in document order and must decode the entry's value.
Error DecodeMap(Decoder& decoder, std::string_view value_type,
                absl::FunctionRef<Error(std::string key)> decode_entry);

}  // namespace nimb::yaml

#endif  // NIMB_BASE_YAML_READER_H_
