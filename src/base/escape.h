// Escaping a text for a double-quoted form. Quote (messages) and the YAML
// writer's double-quoted scalars differ only in which characters have named
// escapes, which characters print as they are and how numeric escapes look,
// so each describes that in an EscapeTable and both share one loop.
//
// Thread-safety: pure functions over constant tables.
#ifndef NIMB_BASE_ESCAPE_H_
#define NIMB_BASE_ESCAPE_H_

#include <span>
#include <string>
#include <string_view>

namespace nimb {

struct NamedEscape {
  char32_t rune;
  std::string_view text;  // such as "\\n"
};

struct EscapeTable {
  std::span<const NamedEscape> named;
  // Characters written as they are; the others get a numeric escape.
  bool (*printable)(char32_t rune);
  // Unprintable characters up to this one are written as \xHH, larger ones
  // as \uHHHH or \UHHHHHHHH.
  char32_t max_two_digit;
  bool upper_case_digits;
};

// Appends `text` with every character escaped as `table` says; each byte of
// invalid UTF-8 becomes \xHH. The quotes themselves are the caller's.
void AppendEscaped(std::string& out, std::string_view text, const EscapeTable& table);

}  // namespace nimb

#endif  // NIMB_BASE_ESCAPE_H_
