// The tables of the status and metrics commands, and the cell formats that
// several tables share.
//
// Thread-safety: pure functions over finished results.
#ifndef NIMB_CLI_STATUS_H_
#define NIMB_CLI_STATUS_H_

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "machine/v1alpha1/machine.pb.h"
#include "src/cli/tables.h"

namespace nimb::cli {

// An enumeration value's name without `prefix`, or its decimal number when
// the name is empty (a value the schema does not declare).
std::string EnumCell(const std::string& name, int number, std::string_view prefix);

// Fixed notation, correctly rounded with ties to even; "NaN", "+Inf", "-Inf".
std::string FormatFixed(double value, int decimals);

std::string DiskSummary(
    const google::protobuf::RepeatedPtrField<machine::v1alpha1::DiskMetrics>& disks);

inline constexpr char kStatusHeader[] = "TARGET\tNODE\tHOSTNAME\tSTAGE\tREADY\tCONDITIONS\n";

// The cells of one status row, TARGET to CONDITIONS, each cleaned.
std::vector<std::string> StatusCells(std::string_view target,
                                     const machine::v1alpha1::MachineStatus& status);

Error WriteStatusResults(
    std::ostream& out,
    const std::vector<client::TargetResult<machine::v1alpha1::MachineStatus>>& results);

Error WriteMetricsResults(
    std::ostream& out,
    const std::vector<client::TargetResult<machine::v1alpha1::Metrics>>& results);

}  // namespace nimb::cli

#endif  // NIMB_CLI_STATUS_H_
