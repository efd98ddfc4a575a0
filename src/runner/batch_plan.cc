/*
 * Turns the --batch text and the list of machines into a plan. ParseBatchSize accepts or refuses
 * the text, BatchSize::Of turns the parsed value into a count for a given total, and PlanBatches
 * divides the total by that count and records where each given machine stands in sorted order.
 * PlanBatches reads the parsed value without checking for an error, so a non-empty text must have
 * passed ParseBatchSize before.
 */
#include "src/runner/batch_plan.h"

#include <grpcpp/support/status.h>

#include <algorithm>
#include <limits>
#include <numeric>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "src/base/rpc_status.h"
#include "src/base/text.h"

namespace nimb::runner {
namespace {

constexpr char kBatchRule[] =
    "must be a number of machines (1 or more) or a percentage (1% to 100%)";
// For a number of machines too large for BatchSize, worded as whole-number
// flags word their range.
static_assert(std::numeric_limits<int>::max() == 2147483647);
constexpr char kBatchRange[] =
    "must be a number of machines from 1 to 2147483647 or a percentage (1% to 100%)";

// For each position in `given`, the index of the same target in the
// sorted list that the results follow (`given` sorted; duplicates pair off
// in order).
std::vector<size_t> SortedIndices(const std::vector<client::ContextTarget>& given) {
  // Sorts positions instead of targets, then inverts the result. For b, c, a the sorted positions
  // are 2, 0, 1, and the inverse is 1, 2, 0: b is at sorted index 1, c at 2 and a at 0.
  std::vector<size_t> by_target(given.size());
  std::iota(by_target.begin(), by_target.end(), 0);
  std::ranges::stable_sort(by_target, {},
                           [&](size_t i) -> const client::ContextTarget& { return given[i]; });
  std::vector<size_t> sorted(given.size());
  for (size_t k = 0; k < by_target.size(); ++k) sorted[by_target[k]] = k;
  return sorted;
}

}  // namespace

size_t BatchSize::Of(size_t total) const {
  if (!percent) return static_cast<size_t>(value);
  // Adding 99 rounds up: 50% of 5 is (250 + 99) / 100 = 3. A total of 0 gives 0, which the lower
  // bound lifts to 1.
  return std::max<size_t>(1, (total * static_cast<size_t>(value) + 99) / 100);
}

Expected<BatchSize> ParseBatchSize(std::string_view text) {
  BatchSize size;
  size.percent = text.ends_with('%');
  if (size.percent) text.remove_suffix(1);
  // SimpleAtoi would also take a sign and surrounding blanks, so these are refused here; after
  // this check it fails only on a number too large for int.
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return Unexpected(Error::New(kBatchRule));
  if (!absl::SimpleAtoi(std::string(text), &size.value)) {
    return Unexpected(Error::New(size.percent ? kBatchRule : kBatchRange));
  }
  if (size.value < 1 || (size.percent && size.value > 100)) {
    return Unexpected(Error::New(kBatchRule));
  }
  return size;
}

BatchPlan PlanBatches(const std::vector<client::ContextTarget>& given, std::string_view batch) {
  const size_t total = given.size();
  if (total == 0) return BatchPlan();
  BatchPlan plan{.order = SortedIndices(given)};
  plan.per_batch = batch.empty() ? total : std::max<size_t>(1, ParseBatchSize(batch)->Of(total));
  // Rounds up so that a partial last batch counts: 7 machines by 3 make (7 + 2) / 3 = 3 batches,
  // the last with one machine.
  plan.batches = (total + plan.per_batch - 1) / plan.per_batch;
  return plan;
}

std::string BatchReport(size_t batch, size_t batches, size_t succeeded, size_t failed,
                        bool waited) {
  return absl::StrCat("batch ", batch, "/", batches, ": ", Counted(succeeded, "machine"),
                      waited ? " back, " : " answered, ", failed, " failed\n");
}

Error StoppedAfter(size_t failed) {
  return RpcError(grpc::StatusCode::ABORTED, absl::StrCat("not started: the rollout stopped after ",
                                                          Counted(failed, "failed machine")));
}

}  // namespace nimb::runner
