// `logs` over many targets: one Logs stream per target, each line marked
// with its target (--prefix), filtered (--grep, --exclude, --since) and
// shown as text or JSON lines (-o json).
//
// Without --follow every target's stream is read to its end, at most
// --parallel at once, and the lines are printed merged in timestamp order
// (ties in target order); a target that fails gets its failure line. Each
// target keeps at most the --tail lines it was asked for and at most
// kMaxBufferedBytesPerTarget bytes of data: beyond either, its oldest lines
// are dropped, so that a machine that sends more than asked cannot grow the
// client without bound.
//
// With --follow every target's stream is kept open and every line is
// printed as it arrives (FollowedOutput: what arrives during a write goes
// out with the next one, as one write). A stream that fails or ends is reopened with back-off (1 s
// doubling to 30 s, reset by an entry), asking for the last lines again and dropping those at or
// before the last one already seen; losses and recoveries are said once on standard error, a
// recovery with the times between which entries may be missing when the reopened log starts after
// the last entry seen. A machine that cannot be reached from the start is said at once with the
// cause, not after --timeout. The run ends at an interrupt or termination signal, which is a
// success.
//
// Thread-safety: the run blocks the command's thread until every stream
// has ended; the streams are received on gRPC's threads.
#ifndef NIMB_CLI_LOGS_PREFIX_H_
#define NIMB_CLI_LOGS_PREFIX_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "diagnostics/v1alpha1/diagnostics.pb.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/client/fleet.h"
#include "src/commandtree/command.h"
#include "src/output/color.h"
#include "src/output/output_format.h"
#include "src/runner/fleet_provider.h"

namespace nimb::cli {

inline constexpr size_t kMaxBufferedBytesPerTarget = size_t{16} << 20;

// The error for asking a log for more than api::kMaxTailLines existing
// lines.
Error CheckTailLines(uint32_t tail);

struct PrefixedLogsOptions {
  bool prefix = false;
  int parallel = 4;
  output::OutputFlag output;
  output::ColorFlag color;
  std::vector<std::string> grep;
  std::vector<std::string> exclude;
  absl::Duration since = absl::ZeroDuration();
};

// Registers --prefix, --parallel, -o, --color, --grep, --exclude and --since.
void AddPrefixedLogsFlags(commandtree::Command& cmd, PrefixedLogsOptions* options);

// Whether any of those flags asks for more than the one-target stream.
bool PrefixedLogsRequested(const PrefixedLogsOptions& options);

// Checks the flags, then runs the streams of `request` on the targets;
// without --prefix there must be exactly one.
Error RunPrefixedLogs(const commandtree::CommandEnv& env, const runner::FleetProvider& provider,
                      const PrefixedLogsOptions& options,
                      const diagnostics::v1alpha1::LogsRequest& request);

}  // namespace nimb::cli

#endif  // NIMB_CLI_LOGS_PREFIX_H_
