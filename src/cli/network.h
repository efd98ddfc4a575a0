// The table of the network command, one row per interface of each machine,
// and its cells.
//
// Thread-safety: pure functions.
#ifndef NIMB_CLI_NETWORK_H_
#define NIMB_CLI_NETWORK_H_

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "machine/v1alpha1/machine.pb.h"
#include "src/base/error.h"
#include "src/client/fan_out.h"

namespace nimb::cli {

// Rows in the order the machine listed its interfaces; a machine without
// interfaces gets one row with "-" in the interface cells.
Error WriteNetworkResults(
    std::ostream& out,
    const std::vector<client::TargetResult<machine::v1alpha1::NetworkStatus>>& results);

}  // namespace nimb::cli

#endif  // NIMB_CLI_NETWORK_H_
