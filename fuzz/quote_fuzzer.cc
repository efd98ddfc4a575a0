// Quote on arbitrary bytes: the result must be one printable, valid UTF-8
// line in double quotes from which the original bytes can be read back
// exactly, escape by escape.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "src/base/text.h"

namespace {

// The entry point checks each rune of the quoted text, then has Unquote rebuild the bytes and
// compares them with the input. Unquote consumes the body from the front and passes the digits of
// numeric escapes to Hex. Malformed text, uppercase hex digits included, yields nullopt, which
// aborts the run.
std::optional<uint32_t> Hex(std::string_view digits) {
  uint32_t value = 0;
  for (char c : digits) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    // At most eight digits arrive, so 32 bits suffice; "1f" gives 1, then 1 * 16 + 15 = 31.
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return value;
}

// Reads a quoted text back, written apart from Quote as its oracle.
std::optional<std::string> Unquote(std::string_view quoted) {
  // A lone quote both starts and ends with one, and without the size check size() - 2 would wrap
  // around.
  if (quoted.size() < 2 || !quoted.starts_with('"') || !quoted.ends_with('"')) return std::nullopt;
  std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  while (!body.empty()) {
    char c = body[0];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      body.remove_prefix(1);
      continue;
    }
    if (body.size() < 2) return std::nullopt;
    char kind = body[1];
    body.remove_prefix(2);
    static constexpr std::string_view kSimple = "\"\\abfnrtv";
    static constexpr std::string_view kMeaning = "\"\\\a\b\f\n\r\t\v";
    // Both tables share their order: 'n' is at index 5, where kMeaning holds the newline.
    if (size_t at = kSimple.find(kind); at != std::string_view::npos) {
      out += kMeaning[at];
      continue;
    }
    size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    if (digits == 0 || body.size() < digits) return std::nullopt;
    std::optional<uint32_t> value = Hex(body.substr(0, digits));
    body.remove_prefix(digits);
    if (!value) return std::nullopt;
    if (kind == 'x') {
      out += static_cast<char>(*value);
    } else {
      nimb::AppendRune(out, static_cast<char32_t>(*value));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string quoted = nimb::Quote(text);
  for (std::string_view rest = quoted; !rest.empty();) {
    nimb::DecodedRune rune = nimb::DecodeRune(rest);
    FUZZ_CHECK(rune.valid);
    FUZZ_CHECK(rune.rune >= 0x20 && rune.rune != 0x7F);
    rest.remove_prefix(rune.size);
  }
  std::optional<std::string> back = Unquote(quoted);
  FUZZ_CHECK(back.has_value());
  // The comparison covers the full length, so embedded NUL bytes count too.
  FUZZ_CHECK(*back == text);
  return 0;
}
