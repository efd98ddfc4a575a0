/*
 * Walks the text one decoded character at a time and appends each in the first form that fits: a
 * named escape, the raw bytes, or a numeric escape. Bytes that do not decode are escaped one by
 * one, and decoding resumes at the next byte.
 */
#include "src/base/escape.h"

#include <cstdint>

#include "absl/strings/str_format.h"
#include "src/base/text.h"

namespace nimb {
namespace {

void AppendHex(std::string& out, uint32_t value, int digits, bool upper) {
  char prefix = digits == 2 ? 'x' : digits == 4 ? 'u' : 'U';
  if (upper) {
    absl::StrAppendFormat(&out, "\\%c%0*X", prefix, digits, value);
  } else {
    absl::StrAppendFormat(&out, "\\%c%0*x", prefix, digits, value);
  }
}

const NamedEscape* FindNamed(const EscapeTable& table, char32_t rune) {
  for (const NamedEscape& escape : table.named) {
    if (escape.rune == rune) return &escape;
  }
  return nullptr;
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text, const EscapeTable& table) {
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    if (!d.valid) {
      // The cast keeps a byte such as 0xFF from being sign-extended where char is signed, which
      // would print eight digits.
      AppendHex(out, static_cast<uint8_t>(text[0]), 2, table.upper_case_digits);
      text.remove_prefix(1);
      continue;
    }
    std::string_view raw = text.substr(0, d.size);
    text.remove_prefix(d.size);
    if (const NamedEscape* named = FindNamed(table, d.rune)) {
      out += named->text;
    } else if (table.printable(d.rune)) {
      out += raw;
    } else {
      int digits = d.rune <= table.max_two_digit ? 2 : d.rune <= 0xFFFF ? 4 : 8;
      AppendHex(out, static_cast<uint32_t>(d.rune), digits, table.upper_case_digits);
    }
  }
}

}  // namespace nimb
