#include "src/base/in_flight.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace nimb {
namespace {

TEST(InFlight, WaitingWithNothingBegunReturnsAtOnce) {
  InFlight in_flight;
  in_flight.WaitUntilNone();
  in_flight.Begin();
  in_flight.End();
  in_flight.WaitUntilNone();
}

// The waiter may only return after the last End: each worker marks its
// work finished just before it ends it, so a waiter that returned early
// would see a mark missing.
TEST(InFlight, TheWaitEndsOnlyWithTheLastEnd) {
  constexpr int kWorkers = 8;
  InFlight in_flight;
  std::atomic<int> finished{0};
  for (int i = 0; i < kWorkers; ++i) in_flight.Begin();
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&] {
      std::this_thread::yield();
      ++finished;
      in_flight.End();
    });
  }
  in_flight.WaitUntilNone();
  EXPECT_EQ(finished.load(), kWorkers);
  for (std::thread& worker : workers) worker.join();
}

}  // namespace
}  // namespace nimb
