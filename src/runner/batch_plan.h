// The plan of a rollout's batches, as plain values: how many machines one
// batch takes (--batch "N" or "P%"), how many batches that makes and the
// order in which they take the machines; and the texts a rollout reports
// per batch. RunBatches (rollout.h) carries the plan out.
//
// Thread-safety: value types and pure functions.
#ifndef NIMB_RUNNER_BATCH_PLAN_H_
#define NIMB_RUNNER_BATCH_PLAN_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/client/fleet.h"

namespace nimb::runner {

// How many machines one batch takes: a number of them, or a percentage.
struct BatchSize {
  int value = 0;
  bool percent = false;

  // Out of `total` machines; a percentage rounds up, and is at least 1.
  size_t Of(size_t total) const;
};

// "N" with N at least 1, or "P%" with P from 1 to 100.
Expected<BatchSize> ParseBatchSize(std::string_view text);

struct BatchPlan {
  // For each position in the order given, the index of that machine in
  // the sorted targets that the results follow: batch k takes positions
  // [k * per_batch, (k + 1) * per_batch), so that a canary listed first
  // goes first.
  std::vector<size_t> order;
  size_t per_batch = 0;  // at least 1, unless there are no machines
  size_t batches = 0;
};

// The plan for `given` (Fleet::TargetsAsGiven) with the --batch value
// `batch`, already checked by ParseBatchSize; all machines in one batch
// when it is empty.
BatchPlan PlanBatches(const std::vector<client::ContextTarget>& given, std::string_view batch);

// Where no progress line is drawn, what a batch reports as it ends:
// "batch 2/3: 4 machines back, 1 failed\n" (or "answered" when the rollout
// does not wait).
std::string BatchReport(size_t batch, size_t batches, size_t succeeded, size_t failed, bool waited);

// How the machines no batch asked fail once more than --max-failed
// machines have failed: Aborted, "not started: the rollout stopped after 2
// failed machines".
Error StoppedAfter(size_t failed);

}  // namespace nimb::runner

#endif  // NIMB_RUNNER_BATCH_PLAN_H_
