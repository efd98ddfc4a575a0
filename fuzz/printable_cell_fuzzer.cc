// PrintableCell on arbitrary bytes, as servers may send them: the cell must
// hold no white space but single inner blanks, keep every other byte in
// order, and be its own cell.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "src/base/text.h"
#include "src/output/cells.h"

namespace {

// Unicode White_Space, an oracle written apart from the code under test.
bool IsSpace(char32_t r) {
  return (r >= '\t' && r <= '\r') || r == ' ' || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

// The bytes of every character that is not white space.
std::string WithoutSpace(std::string_view text) {
  std::string kept;
  while (!text.empty()) {
    nimb::DecodedRune rune = nimb::DecodeRune(text);
    if (!rune.valid || !IsSpace(rune.rune)) kept.append(text.substr(0, rune.size));
    text.remove_prefix(rune.size);
  }
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string cell = nimb::output::PrintableCell(text);
  FUZZ_CHECK(!cell.starts_with(' ') && !cell.ends_with(' '));
  FUZZ_CHECK(!cell.contains("  "));
  for (std::string_view rest = cell; !rest.empty();) {
    nimb::DecodedRune rune = nimb::DecodeRune(rest);
    FUZZ_CHECK(!rune.valid || rune.rune == ' ' || !IsSpace(rune.rune));
    rest.remove_prefix(rune.size);
  }
  FUZZ_CHECK(WithoutSpace(cell) == WithoutSpace(text));
  FUZZ_CHECK(nimb::output::PrintableCell(cell) == cell);
  return 0;
}
