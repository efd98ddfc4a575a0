// `status --watch`: one WatchStatus stream per target, all open at once,
// each reopened with capped exponential back-off when it ends or fails. On a
// terminal the status table is redrawn in place as rows change; otherwise
// every update becomes one complete line. The watch runs until the command's
// context ends (an interrupt or termination signal), which is a success.
//
// Thread-safety: one thread per target receives its stream and records
// updates on a shared, locked board; only the command's thread writes
// output.
#ifndef NIMB_CLI_STATUS_WATCH_H_
#define NIMB_CLI_STATUS_WATCH_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "machine/v1alpha1/machine.pb.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/client/factory.h"
#include "src/commandtree/command.h"
#include "src/runner/client_factory.h"

namespace nimb::cli {

// A target as the watch shows it: its latest status, or while its stream is
// down the failure as "Code: message"; neither before the first answer.
struct WatchRow {
  std::string target;
  std::optional<machine::v1alpha1::MachineStatus> status;
  std::string failure;
};

inline constexpr char kWatchLineHeader[] =
    "TIME  TARGET  NODE  HOSTNAME  STAGE  READY  CONDITIONS\n";

// Follows `target`'s WatchStatus stream until `ctx` ends, passing each
// status to `on_status` and each failure to `on_failure` (from the calling
// thread). A stream that ends or fails is reopened after 1 s, then twice as
// long after each failed attempt up to 30 s; a stream that delivered a
// status starts the back-off anew.
void FollowStatus(const Context& ctx, client::Factory& factory, const std::string& target,
                  const std::function<void(const machine::v1alpha1::MachineStatus&)>& on_status,
                  const std::function<void(const Error&)>& on_failure);

// One line of the line-mode output for `row` at `time`: RFC 3339 UTC time
// and the status cells, or the target and its failure, separated by two
// blanks and ended by a line break.
std::string WatchLine(absl::Time time, const WatchRow& row);

// The status table of `rows` as text: the header, then one row per target
// with the same cells as `status`; a failed target shows its failure after
// the TARGET column, a target not yet heard from only its name.
std::string WatchTable(const std::vector<WatchRow>& rows);

// Runs the watch on `env.out` until `env.ctx` ends; redraws in place when
// `terminal` is true.
Error RunStatusWatch(const commandtree::CommandEnv& env,
                     const runner::ClientFactoryProvider& provider, bool terminal);

}  // namespace nimb::cli

#endif  // NIMB_CLI_STATUS_WATCH_H_
