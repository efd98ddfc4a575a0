/*
 * Decodes, encodes and classifies Unicode characters in UTF-8, and renders texts, lists, durations
 * and counts for messages. DecodeRune is the base of the scanning functions: TrimSpace and
 * RuneCount step through a text by the size it returns. Quote hands IsPrintable to the shared
 * escaping code through a table.
 */
#include "src/base/text.h"

#include <cstdint>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "src/base/escape.h"

namespace nimb {
namespace {

// Characters that are valid but not printable outside ASCII: controls,
// separators other than the ASCII blank, format characters, surrogates,
// private use, noncharacters and the tag characters; the variation selectors
// U+E0100 to U+E01EF are marks and print. Neither the standard library nor Abseil
// classifies Unicode printability, so the ranges are listed here.
struct RuneRange {
  char32_t first, last;
};
constexpr RuneRange kUnprintable[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},    {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x08E2, 0x08E2},    {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x2064},
    {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},    {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},    {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
    {0xE0000, 0xE00FF}, {0xE01F0, 0xE0FFF}, {0xF0000, 0x10FFFF},
};

bool IsPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Catches the last two code points of every plane, such as U+1FFFE and U+1FFFF, which are
  // noncharacters.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  for (const RuneRange& range : kUnprintable) {
    if (r >= range.first && r <= range.last) return false;
  }
  return true;
}

}  // namespace

DecodedRune DecodeRune(std::string_view text) {
  // Size 0 occurs only here, so a loop that advances by size must stop on empty text itself.
  if (text.empty()) return {0, 0, false};
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  int size;
  char32_t rune;
  char32_t min;
  // The lead byte sets the length and the smallest code point that needs it. 0xC0 and 0xC1 could
  // only start overlong forms, and 0x80 to 0xBF are continuation bytes, so these are refused as
  // lead bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  if (text.size() < static_cast<size_t>(size)) return {0xFFFD, 1, false};
  // Each continuation byte adds six bits. For E2 98 83 the rune goes from 0x2 to 0x98 to 0x2603.
  for (int i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0xFFFD, 1, false};
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  // Refuses what the lead byte alone cannot rule out: overlong forms such as E0 80 80, surrogates
  // such as ED A0 80 (U+D800), and values past the end such as F4 90 80 80 (0x110000).
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
    return {0xFFFD, 1, false};
  }
  return {rune, size, true};
}

// The inverse of DecodeRune for valid code points. U+00E9 takes the two-byte branch: 0xC0 | 3 and
// 0x80 | 0x29 give C3 A9.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Abseil and the standard library classify ASCII only, hence the list.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B, the zero width space, lies just outside the range because it lacks the White_Space
      // property.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Returns a view into the caller's characters, so it lives only as long as they do. An invalid
// byte at either end stops the trimming there.
std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    DecodedRune first = DecodeRune(text);
    if (!first.valid || !IsSpace(first.rune)) break;
    text.remove_prefix(first.size);
  }
  while (!text.empty()) {
    // The last character starts at the last byte that is not a UTF-8
    // continuation byte.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    DecodedRune last = DecodeRune(text.substr(start));
    // The decoded character must reach exactly to the end. For a blank followed by a stray 0x80,
    // the scan backs up to the blank, whose size 1 does not cover both bytes, so nothing is cut.
    if (!last.valid || start + last.size != text.size() || !IsSpace(last.rune)) break;
    text.remove_suffix(last.size);
  }
  return text;
}

size_t RuneCount(std::string_view text) {
  size_t count = 0;
  while (!text.empty()) {
    // The size is at least 1 for non-empty text, even when invalid, so the loop ends.
    text.remove_prefix(DecodeRune(text).size);
    ++count;
  }
  return count;
}

std::string Quote(std::string_view text) {
  static constexpr NamedEscape kNamed[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"},
      {'\n', "\\n"}, {'\r', "\\r"},  {'\t', "\\t"}, {'\v', "\\v"},
  };
  static constexpr EscapeTable kTable = {
      .named = kNamed, .printable = IsPrintable, .max_two_digit = 0x7F, .upper_case_digits = false};
  std::string out = "\"";
  AppendEscaped(out, text, kTable);
  out += '"';
  return out;
}

std::string FormatList(const std::vector<std::string>& items) {
  return absl::StrCat("[", absl::StrJoin(items, " "), "]");
}

std::string DurationText(absl::Duration d) {
  // Negative durations also leave here, so the divisions below see at least one second.
  if (d < absl::Seconds(1)) return absl::FormatDuration(d);
  // Each division stores its remainder back in d, so the hours must come before the minutes and
  // the seconds last.
  const int64_t hours = absl::IDivDuration(d, absl::Hours(1), &d);
  const int64_t minutes = absl::IDivDuration(d, absl::Minutes(1), &d);
  std::string text;
  if (hours > 0) absl::StrAppend(&text, hours, "h");
  // Minutes are kept at zero once hours are shown: 3605 seconds give "1h0m5s".
  if (hours > 0 || minutes > 0) absl::StrAppend(&text, minutes, "m");
  absl::StrAppend(&text, absl::FDivDuration(d, absl::Seconds(1)), "s");
  return text;
}

std::string DaysDurationText(absl::Duration d) {
  // Handles the sign once in front, so the division works on a positive value: -48 hours give
  // "-2d".
  if (d < absl::ZeroDuration()) return "-" + DaysDurationText(-d);
  absl::Duration rest;
  const int64_t days = absl::IDivDuration(d, absl::Hours(24), &rest);
  if (days == 0) return absl::FormatDuration(d);
  // A zero rest is left out: 36 hours give "1d12h", and 48 hours give "2d" alone.
  return absl::StrCat(days, "d", rest == absl::ZeroDuration() ? "" : absl::FormatDuration(rest));
}

// The plural is a plain "s", so noun must be a word that forms it that way.
std::string Counted(size_t count, std::string_view noun) {
  return absl::StrCat(count, " ", std::string(noun), count == 1 ? "" : "s");
}

}  // namespace nimb
