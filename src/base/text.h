// Text helpers. For messages: Quote renders a text the way error messages
// quote user input ("%q"), FormatList renders a list of texts as "[a b]"
// ("%v"), and DurationText a duration as every message shows one. For
// Unicode text in UTF-8: decoding and encoding one character, counting
// characters, and Unicode white space (IsSpace, TrimSpace).
//
// Thread-safety: pure functions.
#ifndef NIMB_BASE_TEXT_H_
#define NIMB_BASE_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"

namespace nimb {

// Double-quoted with \" and \\, the escapes \a \b \f \n \r \t \v, other
// unprintable characters as \x.., \u.... or \U........, printable non-ASCII
// characters kept, and each byte of invalid UTF-8 as \x...
std::string Quote(std::string_view text);

// "[" + the items separated by single blanks + "]".
std::string FormatList(const std::vector<std::string>& items);

// Hours, minutes and seconds down to the largest unit present: "10m0s",
// "2s", "1h0m0s", "1m30s", "1.5s"; below a second absl::FormatDuration's
// "500ms".
std::string DurationText(absl::Duration d);

// Whole days in front of the rest: "30d", "1d12h", "-2d"; below a day
// absl::FormatDuration's "12h", "90m". How a flag that takes days shows a
// duration.
std::string DaysDurationText(absl::Duration d);

// "1 machine", "0 machines", "2 machines": the count and `noun`, plural
// unless the count is one.
std::string Counted(size_t count, std::string_view noun);

// Whether `rune` has the Unicode White_Space property: tab, line feed,
// vertical tab, form feed, carriage return, blank, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpace(char32_t rune);

// `text` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view text);

// Decodes one UTF-8 character at the start of `text`. Returns the code point
// and its length in bytes; an invalid or truncated sequence gives U+FFFD,
// length 1 and `valid` false.
struct DecodedRune {
  char32_t rune;
  int size;
  bool valid;
};
DecodedRune DecodeRune(std::string_view text);

// Appends the UTF-8 encoding of `rune`.
void AppendRune(std::string& out, char32_t rune);

// The number of characters: each valid UTF-8 sequence and each invalid byte
// counts as one.
size_t RuneCount(std::string_view text);

}  // namespace nimb

#endif  // NIMB_BASE_TEXT_H_
