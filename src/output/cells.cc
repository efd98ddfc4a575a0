/*
 * Turns values into table text. PrintableCell does the cleaning that the condition and list cells
 * build on, and they differ in whether they clean before or after joining. TerminalSafe stands
 * apart: it keeps blanks and escapes bytes where PrintableCell folds blanks and lets other bytes
 * through. Both loops advance by the decoded size, so DecodeRune must report at least 1 for
 * non-empty text.
 */
#include "src/output/cells.h"

#include <cmath>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "src/base/text.h"

namespace nimb::output {

std::string PrintableCell(std::string_view text) {
  std::string cell;
  bool pending_blank = false;
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    if (d.valid && IsSpace(d.rune)) {
      // A blank is owed, not written, until more text follows, which drops trailing space; with an
      // empty cell none is owed, which drops leading space. " a \t b " gives "a b".
      pending_blank = !cell.empty();
    } else {
      if (pending_blank) cell += ' ';
      pending_blank = false;
      cell.append(text.substr(0, d.size));
    }
    text.remove_prefix(d.size);
  }
  return cell;
}

std::string ConditionSummary(
    const google::protobuf::RepeatedPtrField<common::v1alpha1::Condition>& conditions) {
  std::vector<std::string> pieces;
  for (const common::v1alpha1::Condition& condition : conditions) {
    std::string piece = condition.reason().empty() ? condition.type() : condition.reason();
    if (!condition.message().empty()) piece += ": " + condition.message();
    pieces.push_back(PrintableCell(piece));
  }
  // Tests the list, not the text: one condition with no type, reason or message yields an empty
  // summary, not "-".
  if (pieces.empty()) return "-";
  std::string summary;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) summary += "; ";
    summary += pieces[i];
  }
  return summary;
}

std::string EnumCell(const std::string& name, int number, std::string_view prefix) {
  if (name.empty()) return absl::StrCat(number);
  return name.starts_with(prefix) ? name.substr(prefix.size()) : name;
}

std::string CellOrDash(std::string_view text) {
  std::string cell = PrintableCell(text);
  return cell.empty() ? "-" : cell;
}

std::string ListCell(const google::protobuf::RepeatedPtrField<std::string>& items) {
  // Cleaning after the join trims just the outer ends: " a " and "b" give "a ,b".
  return CellOrDash(absl::StrJoin(items, ","));
}

std::string JoinedCells(const std::vector<std::string>& items) {
  if (items.empty()) return "-";
  std::string cell;
  for (const std::string& item : items) {
    // The comma depends on the text so far, not on the index: " " then "a" gives "a", but "a" then
    // " " gives "a,".
    absl::StrAppend(&cell, cell.empty() ? "" : ",", PrintableCell(item));
  }
  return cell;
}

std::string FormatFixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return absl::StrFormat("%.*f", decimals, value);
}

std::string TerminalSafe(std::string_view data) {
  std::string safe;
  safe.reserve(data.size());
  while (!data.empty()) {
    const DecodedRune rune = DecodeRune(data);
    // Newline counts as a control here and is escaped; tab is the one exception, made below.
    const bool control = rune.rune < 0x20 || (rune.rune >= 0x7f && rune.rune < 0xa0);
    if (!rune.valid || (control && rune.rune != '\t')) {
      // Escapes the encoded bytes, not the code point, so a two-byte control such as U+009B comes
      // out as \xc2\x9b.
      for (int i = 0; i < rune.size; ++i) {
        absl::StrAppendFormat(&safe, "\\x%02x", static_cast<unsigned char>(data[i]));
      }
    } else {
      safe.append(data.substr(0, rune.size));
    }
    data.remove_prefix(rune.size);
  }
  return safe;
}

}  // namespace nimb::output
