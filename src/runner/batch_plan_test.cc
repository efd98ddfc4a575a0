// The plan of a rollout's batches: the batch sizes and their rounding, the
// order in which batches take the machines, and the texts of a batch's end
// and of the rollout's stop.
#include "src/runner/batch_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "src/base/rpc_status.h"

namespace nimb::runner {
namespace {

using client::ContextTarget;

// The constant with this text in batch_plan.cc is local to that file, so a change of the wording
// must be made in both places.
constexpr char kBatchRule[] =
    "must be a number of machines (1 or more) or a percentage (1% to 100%)";

TEST(BatchSizeTest, ParsesANumberOrAPercentageAndRefusesTheRest) {
  // 2147483647 is the largest value that the int field holds and must still be accepted; leading
  // zeros are allowed.
  const struct {
    std::string text;
    int value;
    bool percent;
  } accepted[] = {
      {"1", 1, false},     {"3", 3, false}, {"2147483647", 2147483647, false},
      {"007", 7, false},   {"1%", 1, true}, {"50%", 50, true},
      {"100%", 100, true},
  };
  for (const auto& c : accepted) {
    Expected<BatchSize> size = ParseBatchSize(c.text);
    ASSERT_TRUE(size) << c.text << ": " << size.error().message();
    EXPECT_EQ(size->value, c.value) << c.text;
    EXPECT_EQ(size->percent, c.percent) << c.text;
  }
  // 2147483648 is one more than int holds. As a plain number it gets the message that names the
  // range; with a percent sign it gets the general rule, since a percentage ends at 100 anyway.
  // "5%%" fails because only one percent sign is removed, which leaves "5%" to the digit check.
  const struct {
    std::string text;
    std::string message;
  } refused[] = {
      {"", kBatchRule},
      {"0", kBatchRule},
      {"0%", kBatchRule},
      {"101%", kBatchRule},
      {"-1", kBatchRule},
      {"+1", kBatchRule},
      {"1.5", kBatchRule},
      {" 1", kBatchRule},
      {"%", kBatchRule},
      {"5%%", kBatchRule},
      {"ten", kBatchRule},
      {"2147483648",
       "must be a number of machines from 1 to 2147483647 or a percentage (1% to 100%)"},
      {"2147483648%", kBatchRule},
  };
  for (const auto& c : refused) {
    Expected<BatchSize> size = ParseBatchSize(c.text);
    ASSERT_FALSE(size) << "\"" << c.text << "\" was accepted";
    EXPECT_EQ(size.error().message(), c.message) << c.text;
  }
}

TEST(BatchSizeTest, APercentageRoundsUpAndTakesAtLeastOneMachine) {
  // The percentages sit around the rounding steps: 33% of 3 is (99 + 99) / 100 = 1, 34% of 3 is
  // (102 + 99) / 100 = 2, and 1% of 101 is (101 + 99) / 100 = 2. For 25% of no machines, the lower
  // bound gives 1.
  const struct {
    BatchSize size;
    size_t total;
    size_t machines;
  } cases[] = {
      {{3, false}, 10, 3}, {{3, false}, 2, 3},  // a number is taken as it is
      {{50, true}, 4, 2},  {{50, true}, 5, 3},  {{34, true}, 3, 2},
      {{33, true}, 3, 1},  {{1, true}, 10, 1},  {{1, true}, 101, 2},
      {{10, true}, 1, 1},  {{100, true}, 7, 7}, {{25, true}, 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.size.Of(c.total), c.machines)
        << c.size.value << (c.size.percent ? "%" : "") << " of " << c.total;
  }
}

// The targets of the batches of `plan` over `given`, batch by batch.
std::vector<std::vector<std::string>> Batches(const std::vector<ContextTarget>& given,
                                              const BatchPlan& plan) {
  // `order` holds indices into the sorted targets, so a sorted copy is needed to turn them back
  // into names.
  std::vector<ContextTarget> sorted = given;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::vector<std::string>> batches(plan.batches);
  for (size_t position = 0; position < given.size(); ++position) {
    const ContextTarget& target = sorted.at(plan.order.at(position));
    // Position p belongs to batch p / per_batch: with 2 per batch, positions 0 and 1 go to batch 0
    // and position 2 to batch 1. at() throws if the plan has too few batches for the position.
    batches.at(position / plan.per_batch).push_back(target.context + "/" + target.target);
  }
  return batches;
}

std::vector<ContextTarget> InContext(const std::string& context,
                                     const std::vector<std::string>& targets) {
  std::vector<ContextTarget> given;
  for (const std::string& target : targets) given.push_back({context, target});
  return given;
}

TEST(BatchPlanTest, BatchesTakeTheMachinesInTheOrderGiven) {
  const std::vector<ContextTarget> cba = InContext("x", {"c", "b", "a"});
  const std::vector<ContextTarget> mixed = {{"beta", "a"}, {"alpha", "z"}, {"beta", "0"}};
  // A number larger than the fleet is kept as it is: 10 over three machines leaves per_batch at 10
  // and makes (3 + 9) / 10 = 1 batch. 50% of three rounds up to 2, which leaves one machine for
  // the second batch.
  const struct {
    std::vector<ContextTarget> given;
    std::string batch;
    size_t per_batch;
    std::vector<std::vector<std::string>> batches;
  } cases[] = {
      {cba, "", 3, {{"x/c", "x/b", "x/a"}}},
      {cba, "1", 1, {{"x/c"}, {"x/b"}, {"x/a"}}},
      {cba, "2", 2, {{"x/c", "x/b"}, {"x/a"}}},
      {cba, "3", 3, {{"x/c", "x/b", "x/a"}}},
      {cba, "10", 10, {{"x/c", "x/b", "x/a"}}},
      {cba, "50%", 2, {{"x/c", "x/b"}, {"x/a"}}},
      {cba, "1%", 1, {{"x/c"}, {"x/b"}, {"x/a"}}},
      {cba, "100%", 3, {{"x/c", "x/b", "x/a"}}},
      // Several contexts: still the order given, not the contexts' order.
      {mixed, "2", 2, {{"beta/a", "alpha/z"}, {"beta/0"}}},
      // The same target twice is two machines.
      {InContext("x", {"b", "a", "b"}), "1", 1, {{"x/b"}, {"x/a"}, {"x/b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(absl::StrCat("--batch \"", c.batch, "\" over ", c.given.size()));
    BatchPlan plan = PlanBatches(c.given, c.batch);
    EXPECT_EQ(plan.per_batch, c.per_batch);
    EXPECT_EQ(plan.batches, c.batches.size());
    EXPECT_EQ(Batches(c.given, plan), c.batches);
    // `order` indexes the sorted targets: each sorted index exactly once.
    std::vector<size_t> indices = plan.order;
    // Equal targets must get different indices too: b, a, b gives the order 1, 0, 2, as the stable
    // sort keeps the two b in the order given.
    std::sort(indices.begin(), indices.end());
    for (size_t i = 0; i < indices.size(); ++i) EXPECT_EQ(indices[i], i);
  }
  // With no machines the plan is returned before the batch text is read or anything is divided;
  // per_batch then stays 0, so a caller must not divide by it.
  BatchPlan none = PlanBatches({}, "50%");
  EXPECT_EQ(none.batches, 0u);
  EXPECT_TRUE(none.order.empty());
}

TEST(BatchPlanTest, WhatABatchReportsAndTheStop) {
  // The three reports cover both words for success, "back" after a wait and "answered" without
  // one, and the noun for counts of 2, 1 and 0, where 0 takes the plural.
  EXPECT_EQ(BatchReport(1, 3, 2, 0, true), "batch 1/3: 2 machines back, 0 failed\n");
  EXPECT_EQ(BatchReport(2, 2, 1, 1, false), "batch 2/2: 1 machine answered, 1 failed\n");
  EXPECT_EQ(BatchReport(1, 1, 0, 3, true), "batch 1/1: 0 machines back, 3 failed\n");

  for (auto [failed, message] :
       {std::pair{size_t{1}, "not started: the rollout stopped after 1 failed machine"},
        std::pair{size_t{2}, "not started: the rollout stopped after 2 failed machines"}}) {
    Error stopped = StoppedAfter(failed);
    // The status is read from the error itself, so both the code and the message are checked; the
    // null check must come first, as the lines after it read through the pointer.
    const RpcStatus* status = stopped.As<RpcStatus>();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->code, grpc::StatusCode::ABORTED);
    EXPECT_EQ(status->message, message);
  }
}

}  // namespace
}  // namespace nimb::runner
