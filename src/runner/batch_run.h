// RunBatch takes one batch of a rollout through to its end: each machine's
// call, then, where its answer asks for it, the wait for the machine to go
// away and come back (and, for a machine that needs a reboot and stayed up
// while apply-config's --reboot was given, the call asking for the reboot
// and a second wait). At most --parallel calls run at once, one on each of
// as many worker threads; a wait is a status stream on a follower of its
// own, on gRPC's callback API, and the calling thread keeps the waits' time
// (a machine settling while it stays up, the batch's deadline). The
// threads of a batch are those workers and the caller, however many
// machines it has.
//
// Thread-safety: RunBatch blocks its caller until every machine of the
// batch is done. It writes the machines' entries of the outcome and
// updates the tally from any of its threads.
#ifndef NIMB_RUNNER_BATCH_RUN_H_
#define NIMB_RUNNER_BATCH_RUN_H_

#include <grpcpp/channel.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "absl/time/time.h"
#include "src/base/context.h"
#include "src/client/fleet.h"
#include "src/runner/rollout.h"

namespace nimb::runner {

// What the progress line counts.
struct Tally {
  std::atomic<size_t> batch{0};
  std::atomic<size_t> done{0};
  std::atomic<size_t> pending{0};
  std::atomic<size_t> failed{0};
};

// The call that a rollout makes to machine `index`, under its request
// context.
using MachineAsk = std::function<RolloutAnswer(size_t index, const Context&,
                                               const std::shared_ptr<grpc::Channel>&)>;

// What every batch of one rollout shares; the references outlive the run.
struct BatchSetting {
  const Context& ctx;
  client::Fleet& fleet;
  const std::vector<client::ContextTarget>& targets;
  const RolloutOptions& options;
  int parallel;  // calls at once; not positive: no bound
  const MachineAsk& ask;
  RolloutOutcome& outcome;
  Tally& tally;
};

// The failure of a machine not asked because the rollout was interrupted.
Error NotAskedInterrupted();

// Runs the machines `indices` (into the targets) as one batch whose waits
// end at `deadline`, and records each one's verdict in the outcome.
void RunBatch(const BatchSetting& setting, const std::vector<size_t>& indices, absl::Time deadline);

}  // namespace nimb::runner

#endif  // NIMB_RUNNER_BATCH_RUN_H_
