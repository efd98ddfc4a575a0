// The program's own thread synchronisation under stress, written for
// ThreadSanitizer: cancellation contexts, the signal watcher, the in-flight
// counter, the fan-out's index queue and the connection factory's cache. No call goes over the
// wire; the factory's channels are created but never used, so the only
// uninstrumented code that runs is gRPC's channel set-up and tear-down.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "src/base/context.h"
#include "src/base/in_flight.h"
#include "src/base/signals.h"
#include "src/client/engine.h"
#include "src/client/factory.h"
#include "src/client/fan_out.h"

namespace nimb {
namespace {

constexpr int kThreads = 8;

// Runs `body(thread index)` on kThreads threads that start together.
template <class Body>
void RunTogether(Body body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      body(t);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

TEST(ContextConcurrencyTest, CallbacksRunExactlyOnceWhileChildrenComeAndGo) {
  std::pair<Context, CancelFunc> root = Context::WithCancel(Context::Background());
  struct Registration {
    std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
    bool removed = false;
  };
  std::vector<Registration> registrations[kThreads];
  std::vector<std::pair<Context, CancelFunc>> survivors[kThreads];
  RunTogether([&](int t) {
    for (int i = 0; i < 200; ++i) {
      std::pair<Context, CancelFunc> child = Context::WithCancel(root.first);
      Registration& registration = registrations[t].emplace_back();
      Context::CallbackId id =
          child.first.OnCancel([runs = registration.runs] { runs->fetch_add(1); });
      switch (i % 4) {
        case 0:
          child.second();
          break;
        case 1:
          // May lose against the root's cancellation; then it has run.
          child.first.RemoveCallback(id);
          registration.removed = true;
          child.second();
          break;
        case 2:
          // Left to the root's cancellation.
          survivors[t].push_back(child);
          break;
        default: {
          // Cancelled from two threads at once.
          std::thread other(child.second);
          child.second();
          other.join();
        }
      }
      if (t == 0 && i == 100) root.second();
      (void)child.first.Err();
    }
  });
  root.second();
  for (const auto& list : registrations) {
    for (const Registration& registration : list) {
      if (registration.removed) {
        EXPECT_LE(registration.runs->load(), 1);
      } else {
        EXPECT_EQ(registration.runs->load(), 1);
      }
    }
  }
  for (auto& list : survivors) {
    for (auto& [child, cancel] : list) {
      EXPECT_TRUE(child.Err().Is(ErrCanceled()));
      cancel();
    }
  }
}

TEST(ContextConcurrencyTest, WaitersWakeOnCancelAndOnDeadline) {
  auto [cancelled, cancel] = Context::WithCancel(Context::Background());
  auto [expiring, release] = Context::WithTimeout(Context::Background(), absl::Milliseconds(50));
  const Context& cancelled_ref = cancelled;
  const Context& expiring_ref = expiring;
  std::vector<Error> results(kThreads);
  std::thread canceller([cancel = cancel] {
    absl::SleepFor(absl::Milliseconds(20));
    cancel();
  });
  RunTogether([&](int t) {
    const Context& waited = t % 2 == 0 ? cancelled_ref : expiring_ref;
    results[t] = waited.WaitFor(absl::Seconds(30));
  });
  canceller.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(results[t].Is(t % 2 == 0 ? ErrCanceled() : ErrDeadlineExceeded())) << t;
  }
  release();
}

// Waits until no SIGINT or SIGTERM is pending, so that a signal of one test
// cannot reach the watcher of the next.
bool TerminationSignalsConsumed() {
  for (absl::Time until = absl::Now() + absl::Seconds(10); absl::Now() < until;) {
    sigset_t pending;
    sigpending(&pending);
    if (!sigismember(&pending, SIGINT) && !sigismember(&pending, SIGTERM)) return true;
    absl::SleepFor(absl::Milliseconds(5));
  }
  return false;
}

TEST(SignalWatcherConcurrencyTest, FirstSignalCancelsLaterOnesAreAbsorbed) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> cancels{0};
  {
    SignalWatcher watcher([&cancels, cancel = cancel] {
      cancels.fetch_add(1);
      cancel();
    });
    std::thread sender([] { kill(getpid(), SIGINT); });
    EXPECT_TRUE(ctx.WaitFor(absl::Seconds(30)).Is(ErrCanceled()));
    sender.join();
    for (int signal : {SIGTERM, SIGINT, SIGTERM}) {
      kill(getpid(), signal);
      ASSERT_TRUE(TerminationSignalsConsumed());
    }
  }
  EXPECT_EQ(cancels.load(), 1);
}

TEST(SignalWatcherConcurrencyTest, StoppingWithoutSignalRacesWithNothing) {
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> cancelled{false};
    {
      SignalWatcher watcher([&] { cancelled = true; });
    }
    EXPECT_FALSE(cancelled.load());
  }
  EXPECT_TRUE(TerminationSignalsConsumed());
}

// Work begun by its owner and ended on other threads, as callbacks end
// it: what the work wrote is visible to the owner once its wait returns.
// Thread 0 is the owner and waits while the others still run.
TEST(InFlightConcurrencyTest, WhatTheWorkWroteIsSeenAfterTheWait) {
  for (int round = 1; round <= 50; ++round) {
    InFlight in_flight;
    std::vector<int> written(kThreads, 0);  // plain ints: only the wait orders them
    for (int t = 1; t < kThreads; ++t) in_flight.Begin();
    std::atomic<int> seen{0};
    RunTogether([&](int t) {
      if (t != 0) {
        written[t] = round;
        in_flight.End();
        return;
      }
      in_flight.WaitUntilNone();
      for (int w = 1; w < kThreads; ++w) seen += written[w] == round;
    });
    EXPECT_EQ(seen.load(), kThreads - 1) << round;
  }
}

TEST(FanOutConcurrencyTest, EveryIndexServedOnceWithinTheLimit) {
  for (size_t count : {1, 3, 10, 100}) {
    for (int limit : {-1, 0, 1, 4, 200}) {
      // Plain ints: each entry belongs to the one worker that took its index,
      // and is read only after all workers have been joined.
      std::vector<int> served(count, 0);
      std::atomic<int> in_flight{0};
      std::atomic<int> most{0};
      const size_t workers = client::WorkerCount(count, limit);
      client::ForEachIndexConcurrently(count, workers, [&](size_t index) {
        int now = in_flight.fetch_add(1) + 1;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        ++served[index];
        std::this_thread::yield();
        in_flight.fetch_sub(1);
      });
      EXPECT_LE(static_cast<size_t>(most.load()), workers) << count << " " << limit;
      for (size_t i = 0; i < count; ++i) EXPECT_EQ(served[i], 1) << i;
    }
  }
}

// Four hosts, each written once bare and once with the default port, so
// that two targets share each cached channel. Maintenance TLS needs no
// credentials, and no call is ever made on these channels.
std::unique_ptr<client::Factory> SharedChannelFactory() {
  client::FactoryOptions options;
  options.maintenance = true;
  for (int i = 0; i < 8; ++i) {
    std::string host = absl::StrCat("192.0.2.", i % 4);
    options.context.nodes.push_back(i < 4 ? host : host + ":50000");
  }
  Expected<std::unique_ptr<client::Factory>> factory = client::NewFactory(options);
  if (!factory) throw std::runtime_error(factory.error().message());
  return *std::move(factory);
}

// The stand-in call: reports which channel the worker was given.
Expected<const grpc::Channel*> WhichChannel(const Context& request, const std::string&,
                                            const std::shared_ptr<grpc::Channel>& channel) {
  if (Error err = request.Err()) return Unexpected(err);
  return channel.get();
}

TEST(FactoryConcurrencyTest, WorkersShareOneChannelPerGrpcTarget) {
  std::unique_ptr<client::Factory> factory = SharedChannelFactory();
  auto results = client::FanOut(Context::Background(), *factory, 8, WhichChannel);
  ASSERT_EQ(results.size(), 8u);
  std::map<std::string, const grpc::Channel*> by_target;
  for (const auto& result : results) {
    ASSERT_FALSE(result.err) << result.err.message();
    std::string host = result.target.substr(0, result.target.find(':'));
    auto cached = by_target.emplace(host, result.value).first;
    EXPECT_EQ(cached->second, result.value) << result.target;
  }
  EXPECT_EQ(by_target.size(), 4u);
  EXPECT_FALSE(factory->Close());
}

TEST(FactoryConcurrencyTest, CloseAndCancelRaceWithFanOut) {
  for (int round = 0; round < 20; ++round) {
    std::unique_ptr<client::Factory> factory = SharedChannelFactory();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread closer([&factory, round, cancel = cancel] {
      if (round % 2 == 0) {
        EXPECT_FALSE(factory->Close());
      } else {
        cancel();
      }
    });
    auto results = client::FanOut(ctx, *factory, 4, WhichChannel);
    closer.join();
    for (const auto& result : results) {
      if (!result.err) {
        EXPECT_NE(result.value, nullptr);
      } else if (round % 2 == 0) {
        EXPECT_EQ(result.err.message(), "client factory is closed");
      } else {
        EXPECT_TRUE(result.err.Is(ErrCanceled())) << result.err.message();
      }
    }
    EXPECT_FALSE(factory->Close());
    cancel();
  }
}

}  // namespace
}  // namespace nimb

int main(int argc, char** argv) {
  // The signal watcher tests need SIGINT and SIGTERM blocked in every thread,
  // which only works before the first thread starts.
  nimb::BlockTerminationSignals();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
