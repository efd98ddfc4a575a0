#include "src/base/in_flight.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace nimb {
namespace {

// Starts a wait for none on `in_flight` on a thread of its own, which then
// runs `then`; the future is ready once both are done. The thread is left
// behind if the wait never returns, so that a wait that hangs fails the test
// instead of stopping the suite.
std::future<void> WaitOnAnotherThread(
    std::shared_ptr<InFlight> in_flight, std::function<void()> then = [] {}) {
  auto returned = std::make_shared<std::promise<void>>();
  std::future<void> wait = returned->get_future();
  std::thread([in_flight, then = std::move(then), returned] {
    in_flight->WaitUntilNone();
    then();
    returned->set_value();
  }).detach();
  return wait;
}

bool Returns(std::future<void> wait, std::chrono::seconds limit) {
  return wait.wait_for(limit) == std::future_status::ready;
}

constexpr std::chrono::seconds kLimit{30};

TEST(InFlight, WaitingWithNothingBegunReturnsAtOnce) {
  auto in_flight = std::make_shared<InFlight>();
  EXPECT_TRUE(Returns(WaitOnAnotherThread(in_flight), kLimit));
  in_flight->Begin();
  in_flight->End();
  EXPECT_TRUE(Returns(WaitOnAnotherThread(in_flight), kLimit));
}

TEST(InFlight, AWaitWithWorkBegunWaitsForItsEnd) {
  auto in_flight = std::make_shared<InFlight>();
  in_flight->Begin();
  EXPECT_FALSE(Returns(WaitOnAnotherThread(in_flight), std::chrono::seconds{1}));
  in_flight->End();
  EXPECT_TRUE(Returns(WaitOnAnotherThread(in_flight), kLimit));
}

// The waiter may only return after the last End: each worker marks its
// work finished just before it ends it, so a waiter that returned early
// would see a mark missing.
TEST(InFlight, TheWaitEndsOnlyWithTheLastEnd) {
  constexpr int kWorkers = 8;
  auto in_flight = std::make_shared<InFlight>();
  auto finished = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kWorkers; ++i) in_flight->Begin();
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([in_flight, finished] {
      std::this_thread::yield();
      ++*finished;
      in_flight->End();
    });
  }
  auto seen = std::make_shared<int>(-1);
  const bool returned =
      Returns(WaitOnAnotherThread(in_flight, [finished, seen] { *seen = *finished; }), kLimit);
  for (std::thread& worker : workers) worker.join();
  ASSERT_TRUE(returned) << "the wait never ended";
  EXPECT_EQ(*seen, kWorkers);
}

}  // namespace
}  // namespace nimb
