// `status --watch`: one WatchStatus stream per target, all open at once,
// each reopened with capped exponential back-off when it ends or fails. On a
// terminal the status table is redrawn in place as rows change; otherwise
// every update becomes one complete line. The table follows the terminal's
// size (redrawn on SIGWINCH) and never grows past its last row, so that no
// copy of it scrolls away. The watch runs until the command's
// context ends (an interrupt or termination signal), which is a success.
//
// Thread-safety: gRPC's threads receive the streams and record updates on
// a shared, locked board; only the command's thread writes output.
#ifndef NIMB_CLI_STATUS_WATCH_H_
#define NIMB_CLI_STATUS_WATCH_H_

#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "machine/v1alpha1/machine.pb.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/client/fleet.h"
#include "src/commandtree/command.h"
#include "src/runner/fleet_provider.h"

namespace nimb::cli {

// A target as the watch shows it: its latest status, or while its stream is
// down the failure as "Code: message"; neither before the first answer.
// `context` names the target's client context when several are watched,
// and is empty otherwise.
struct WatchRow {
  std::string target;
  std::optional<machine::v1alpha1::MachineStatus> status;
  std::string failure;
  std::string context = {};
};

inline constexpr char kWatchLineHeader[] =
    "TIME  TARGET  NODE  HOSTNAME  STAGE  READY  CONDITIONS\n";
inline constexpr char kWatchContextsLineHeader[] =
    "TIME  CONTEXT  TARGET  NODE  HOSTNAME  STAGE  READY  CONDITIONS\n";

// One line of the line-mode output for `row` at `time`: RFC 3339 UTC time,
// the context when the row has one, and the status cells, or the target and
// its failure, separated by two blanks and ended by a line break.
std::string WatchLine(absl::Time time, const WatchRow& row);

// The status table of `rows` as text: the header, then one row per target
// with the same cells as `status`; a failed target shows its failure after
// the TARGET column, a target not yet heard from only its name. Rows with a
// context lead with a CONTEXT column.
std::string WatchTable(const std::vector<WatchRow>& rows);

// The lines of `table` (as WatchTable gives it) that a terminal of `height`
// rows shows without scrolling: every line when the table fits; otherwise
// the header, the rows that fit and a last line "… N more machines",
// filling the screen. A height below 2 (0: unknown) shows every line.
std::vector<std::string> VisibleLines(const std::string& table, size_t height);

// Runs the watch on `env.out` until `env.ctx` ends; redraws in place when
// `terminal` is true.
Error RunStatusWatch(const commandtree::CommandEnv& env, const runner::FleetProvider& provider,
                     bool terminal);

}  // namespace nimb::cli

#endif  // NIMB_CLI_STATUS_WATCH_H_
