// The tables of the status and metrics commands and their cell formats.
//
// Thread-safety: pure functions over finished results.
#ifndef NIMB_CLI_STATUS_H_
#define NIMB_CLI_STATUS_H_

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "machine/v1alpha1/machine.pb.h"
#include "src/base/error.h"
#include "src/client/fan_out.h"

namespace nimb::cli {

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
