// The cells of nimbctl's tables: text from a machine cleaned to one line,
// the condition-list cell, the enumeration cell and the figures that
// several tables and views share, and machine text made safe to show on a
// terminal.
//
// Thread-safety: pure functions.
#ifndef NIMB_OUTPUT_CELLS_H_
#define NIMB_OUTPUT_CELLS_H_

#include <string>
#include <string_view>
#include <vector>

#include "common/v1alpha1/common.pb.h"
#include "google/protobuf/repeated_ptr_field.h"

namespace nimb::output {

// Every run of Unicode white space becomes one blank; both ends trimmed.
std::string PrintableCell(std::string_view text);

// "reason (or type): message" per condition, joined with "; "; "-" when
// nothing is shown.
std::string ConditionSummary(
    const google::protobuf::RepeatedPtrField<common::v1alpha1::Condition>& conditions);

// An enumeration value's name without `prefix`, or its decimal number when
// the name is empty (a value the schema does not declare).
std::string EnumCell(const std::string& name, int number, std::string_view prefix);

// The text cleaned as a cell, or "-" when nothing is left of it.
std::string CellOrDash(std::string_view text);

// The items joined with "," as one CellOrDash.
std::string ListCell(const google::protobuf::RepeatedPtrField<std::string>& items);

// Each item cleaned as a cell of its own, with a "," before each item that
// follows text; "-" when there are no items. Unlike ListCell, which cleans
// the joined text, blanks at an item's ends never reach the cell.
std::string JoinedCells(const std::vector<std::string>& items);

// Fixed notation, correctly rounded with ties to even; "NaN", "+Inf", "-Inf".
std::string FormatFixed(double value, int decimals);

// `data` with every control character (C0, DEL, C1) and every byte of
// invalid UTF-8 written as \xHH, so that a log cannot drive the terminal.
std::string TerminalSafe(std::string_view data);

}  // namespace nimb::output

#endif  // NIMB_OUTPUT_CELLS_H_
