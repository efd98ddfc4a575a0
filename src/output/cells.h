// The cells of nimbctl's tables: text from a machine cleaned to one line,
// the condition-list cell and the enumeration cell that several tables
// share.
//
// Thread-safety: pure functions.
#ifndef NIMB_OUTPUT_CELLS_H_
#define NIMB_OUTPUT_CELLS_H_

#include <string>
#include <string_view>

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

}  // namespace nimb::output

#endif  // NIMB_OUTPUT_CELLS_H_
