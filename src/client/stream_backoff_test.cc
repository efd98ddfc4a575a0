/*
 * Drives one StreamBackoff through a fixed sequence of attempts and compares the waits.
 */
#include "src/client/stream_backoff.h"

#include <vector>

#include "gtest/gtest.h"

namespace nimb::client {
namespace {

TEST(StreamBackoffTest, DoublesUpToThirtySecondsAndStartsAgainAfterADelivery) {
  struct Step {
    bool delivered;
    absl::Duration wait;
  };
  // The sixth wait is 30 s because doubling 16 s gives 32 s, above the cap. Consecutive deliveries
  // both wait 1 s, as the reset precedes the read.
  const std::vector<Step> steps = {
      {false, absl::Seconds(1)},  {false, absl::Seconds(2)},  {false, absl::Seconds(4)},
      {false, absl::Seconds(8)},  {false, absl::Seconds(16)}, {false, absl::Seconds(30)},
      {false, absl::Seconds(30)}, {true, absl::Seconds(1)},   {false, absl::Seconds(2)},
      {true, absl::Seconds(1)},   {true, absl::Seconds(1)},
  };
  StreamBackoff backoff;
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(backoff.Next(steps[i].delivered), steps[i].wait) << "step " << i;
  }
}

}  // namespace
}  // namespace nimb::client
