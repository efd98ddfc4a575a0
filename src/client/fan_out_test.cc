/*
 * Runs FanOut on single factories and checks its limits, its result order, its deadlines and its
 * handling of cancellation and failure. Cases that need real calls or sockets use UnixFleet or
 * named machines on Unix sockets, and read the server's counters or its open connections
 * afterwards. The others pass a callable that ignores the channel or only looks at its address, so
 * their targets need no server. Callables run on several threads at once, so what they share is
 * atomic or guarded by a mutex, and waits between them mostly carry a timeout.
 */
#include "src/client/fan_out.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "absl/strings/str_cat.h"
#include "machine/v1alpha1/machine.grpc.pb.h"
#include "src/client/call.h"
#include "src/testing/factory.h"
#include "src/testing/fake_machine.h"
#include "src/testing/servers.h"
#include "src/testing/temp_dir.h"

namespace nimb::client {
namespace {

using machine::v1alpha1::GetStatusRequest;
using machine::v1alpha1::GetStatusResponse;
using machine::v1alpha1::MachineService;
using testing::FakeMachine;
using testing::MakeFactory;
using testing::NamedMachine;

// Has the signature FanOut expects, so tests pass it directly as the call. The deadline travels in
// `request`, which UnaryCall gets along with the stub.
Expected<GetStatusResponse> GetStatus(const Context& request, const std::string&,
                                      const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = MachineService::NewStub(channel);
  return UnaryCall(request, *stub, &MachineService::Stub::GetStatus, GetStatusRequest());
}

// One server listening on `count` Unix sockets, each a target of its own.
class UnixFleet {
 public:
  UnixFleet(int count, NamedMachine named) {
    std::vector<std::string> addresses;
    for (int i = 0; i < count; ++i) {
      std::string path = dir_.Path(absl::StrCat("m", i, ".sock"));
      addresses.push_back("unix:" + path);
      targets_.push_back("unix://" + path);
    }
    // One service stands behind every socket, so its calls() and max_in_flight() count over the
    // whole fleet and not per target.
    server_ =
        testing::StartNamedMachine(addresses, grpc::InsecureServerCredentials(), std::move(named));
  }

  const std::vector<std::string>& targets() const { return targets_; }
  FakeMachine& service() { return *server_; }

 private:
  // Members are destroyed in reverse order, so the server goes before the directory that holds its
  // sockets.
  testing::TempDir dir_{"nimb-client"};
  std::vector<std::string> targets_;
  std::unique_ptr<FakeMachine> server_;
};

// The socket paths of a fleet in the fan-out's order.
std::vector<std::string> SortedSocketPaths(const UnixFleet& fleet) {
  std::vector<std::string> paths;
  for (const std::string& target : fleet.targets()) paths.push_back(target.substr(7));
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Adds up the connections socket by socket, so the sum is not a snapshot of one instant while
// calls are running.
int OpenServerConnections(const std::vector<std::string>& paths) {
  int open = 0;
  for (const std::string& path : paths) open += testing::ServerConnections(path);
  return open;
}

// Polls `condition` for up to ten seconds.
bool Eventually(const std::function<bool()>& condition) {
  for (absl::Time end = absl::Now() + absl::Seconds(10); absl::Now() < end;) {
    if (condition()) return true;
    absl::SleepFor(absl::Milliseconds(5));
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return condition();
}

std::vector<std::string> TargetsOf(const auto& results) {
  std::vector<std::string> targets;
  for (const auto& result : results) targets.push_back(result.target);
  return targets;
}

TEST(FanOutTest, BoundsCallsInFlight) {
  // The 50 ms delay keeps calls open long enough to overlap; with instant replies a missing limit
  // could go unnoticed.
  UnixFleet fleet(10, {.hostname = "m", .delay = absl::Milliseconds(50)});
  std::unique_ptr<Factory> factory = MakeFactory(fleet.targets());
  auto results = FanOut(Context::Background(), *factory, 4, GetStatus);

  std::vector<std::string> sorted = fleet.targets();
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(TargetsOf(results), sorted);
  for (const auto& result : results) {
    EXPECT_FALSE(result.err) << result.target << ": " << result.err.message();
    EXPECT_EQ(result.value.status().hostname(), "m");
  }
  EXPECT_EQ(fleet.service().calls(), 10);
  // Only an upper bound, since scheduling decides how many of the four workers really overlap.
  EXPECT_LE(fleet.service().max_in_flight(), 4);
}

TEST(FanOutTest, NextTargetsConnectWhileCallsAreInFlight) {
  UnixFleet fleet(6, {});
  const std::vector<std::string> paths = SortedSocketPaths(fleet);
  auto connected = [&](size_t index) { return testing::ServerConnections(paths[index]) > 0; };
  std::unique_ptr<Factory> factory = MakeFactory(fleet.targets());
  // The starting values are the failing ones: if the first call never got to its probe, both
  // expectations below would fail.
  std::atomic<bool> window_connected{false}, beyond_window_connected{true}, checked{false};

  // Two workers: while the first two calls hang on, the next two targets
  // (the window) connect, and the two after them do not yet.
  auto results = FanOut(Context::Background(), *factory, 2,
                        [&](const Context&, const std::string& target,
                            const std::shared_ptr<grpc::Channel>&) -> Expected<bool> {
                          if (target == "unix://" + paths[0]) {
                            // With two workers the schedule begins at index 2. Starting(1) moves
                            // the end of the window to 1 + 1 + 2 = 4, which connects targets 2 and
                            // 3. Target 4 has to wait for Starting(2), whose end is 5.
                            window_connected =
                                Eventually([&] { return connected(2) && connected(3); });
                            beyond_window_connected = connected(4) || connected(5);
                            checked = true;
                          } else if (target == "unix://" + paths[1]) {
                            // Holds the second worker until the probe is done. If it returned
                            // earlier, its worker would take index 2 and connect target 4, and the
                            // probe would see a connection beyond the window.
                            Eventually([&] { return checked.load(); });
                          }
                          return true;
                        });
  EXPECT_TRUE(window_connected);
  EXPECT_FALSE(beyond_window_connected);
  for (const auto& result : results) EXPECT_FALSE(result.err) << result.err.message();
}

TEST(FanOutTest, ChannelsCloseAfterTheirLastCall) {
  UnixFleet fleet(100, {.hostname = "m", .delay = absl::Milliseconds(10)});
  const std::vector<std::string> paths = SortedSocketPaths(fleet);
  std::unique_ptr<Factory> factory = MakeFactory(fleet.targets());
  std::mutex mu;
  int most_open = 0;

  auto results = FanOut(Context::Background(), *factory, 4,
                        [&](const Context& request, const std::string& target,
                            const std::shared_ptr<grpc::Channel>& channel) {
                          // Sampled inside the call, while its worker's slot is taken and other
                          // targets may be connecting. The sockets are counted before the lock is
                          // taken, so the calls don't wait for each other's count.
                          int open = OpenServerConnections(paths);
                          {
                            std::lock_guard<std::mutex> lock(mu);
                            most_open = std::max(most_open, open);
                          }
                          return GetStatus(request, target, channel);
                        });
  for (const auto& result : results) {
    EXPECT_FALSE(result.err) << result.target << ": " << result.err.message();
  }
  EXPECT_EQ(fleet.service().calls(), 100);
  EXPECT_LE(fleet.service().max_in_flight(), 4);
  // Four calls in flight and four targets connecting ahead, eight channels;
  // gRPC closes a released channel's socket in the background, so on a busy
  // machine the server still holds some of those that have just ended. A
  // cache that kept every channel would reach all hundred.
  EXPECT_GT(most_open, 0);
  // Three times the eight channels expected, which leaves room for late closes yet stays far below
  // a hundred.
  EXPECT_LE(most_open, 24);
  // Every channel is gone before the factory closes.
  EXPECT_TRUE(Eventually([&] { return OpenServerConnections(paths) == 0; }))
      << OpenServerConnections(paths) << " connections still open";
}

TEST(FanOutTest, LimitOfZeroGivesEachTargetAWorker) {
  std::mutex mu;
  std::condition_variable all_running;
  int running = 0;
  // Nothing listens on these names; the callable ignores its channel, so a connection is not
  // needed.
  std::unique_ptr<Factory> factory = MakeFactory({"a", "b", "c", "d", "e"});
  auto results = FanOut(Context::Background(), *factory, 0,
                        [&](const Context&, const std::string&,
                            const std::shared_ptr<grpc::Channel>&) -> Expected<bool> {
                          // Every call waits until all five run at once.
                          std::unique_lock<std::mutex> lock(mu);
                          ++running;
                          all_running.notify_all();
                          // wait_for returns whether the condition held. With fewer than five
                          // workers `running` could not reach 5, and the calls would give false
                          // after ten seconds instead of hanging.
                          return all_running.wait_for(lock, std::chrono::seconds(10),
                                                      [&] { return running == 5; });
                        });
  for (const auto& result : results) EXPECT_TRUE(result.value) << result.target;
}

TEST(FanOutTest, ResultsInTargetOrderWhateverFinishesFirst) {
  std::unique_ptr<Factory> factory = MakeFactory({"d", "b", "e", "a", "c"});
  std::mutex mu;
  std::condition_variable one_finished;
  std::vector<std::string> finished;
  // The limit must cover all five targets. With four workers, "a" to "d" would wait for "e", which
  // would find no free worker, and this wait has no timeout.
  auto results = FanOut(Context::Background(), *factory, 5,
                        [&](const Context&, const std::string& target,
                            const std::shared_ptr<grpc::Channel>&) -> Expected<std::string> {
                          // "e" finishes first, then "d", and so on down to "a".
                          std::unique_lock<std::mutex> lock(mu);
                          // Each call waits until as many have finished as its letter lies before
                          // "e": 0 for "e", 1 for "d", 4 for "a".
                          one_finished.wait(lock, [&] {
                            return finished.size() == static_cast<size_t>('e' - target[0]);
                          });
                          finished.push_back(target);
                          one_finished.notify_all();
                          return "value of " + target;
                        });
  EXPECT_EQ(finished, (std::vector<std::string>{"e", "d", "c", "b", "a"}));
  EXPECT_EQ(TargetsOf(results), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  for (const auto& result : results) EXPECT_EQ(result.value, "value of " + result.target);
}

TEST(FanOutTest, DeadlineCountsFromEachCallStart) {
  testing::TempDir dir("nimb-client");
  std::unique_ptr<FakeMachine> hanging = testing::StartNamedMachine(
      {"unix:" + dir.Path("a.sock")}, grpc::InsecureServerCredentials(), {.hang = true});
  std::unique_ptr<FakeMachine> slow =
      testing::StartNamedMachine({"unix:" + dir.Path("b.sock")}, grpc::InsecureServerCredentials(),
                                 {.hostname = "slow", .delay = absl::Milliseconds(300)});
  // The targets are given in reverse, but sorting puts a.sock first, so the hanging machine holds
  // the only worker for the full second. The slow call then runs from about 1.0 s to 1.3 s; a
  // deadline counted from the start of the fan-out would already have passed.
  std::unique_ptr<Factory> factory = MakeFactory(
      {"unix://" + dir.Path("b.sock"), "unix://" + dir.Path("a.sock")}, absl::Seconds(1));

  // One worker: the slow call starts only after the first call's deadline.
  auto results = FanOut(Context::Background(), *factory, 1, GetStatus);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].err.message(),
            "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  // A failed target keeps the empty value, so its host name is empty too.
  EXPECT_EQ(results[0].value.status().hostname(), "");
  EXPECT_FALSE(results[1].err) << results[1].err.message();
  EXPECT_EQ(results[1].value.status().hostname(), "slow");
}

TEST(FanOutTest, CancelledParentMakesNoConnectionsAndNoCalls) {
  // A connection for tcp://x would fail with a scheme error instead.
  std::unique_ptr<Factory> factory = MakeFactory({"tcp://x", "10.0.0.5", "10.0.0.6"});
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  std::atomic<int> calls{0};
  auto results = FanOut(parent, *factory, 4,
                        [&](const Context&, const std::string&,
                            const std::shared_ptr<grpc::Channel>&) -> Expected<bool> {
                          ++calls;
                          return true;
                        });
  EXPECT_EQ(calls, 0);
  for (const auto& result : results) {
    EXPECT_TRUE(result.err.Is(ErrCanceled())) << result.target << ": " << result.err.message();
    EXPECT_FALSE(result.value);
  }
}

TEST(FanOutTest, CancellingParentEndsCallInFlightAndSkipsTheRest) {
  UnixFleet fleet(3, {.hang = true});
  std::unique_ptr<Factory> factory = MakeFactory(fleet.targets());
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  // Waits until the server has seen the first call, so the cancellation hits a call in flight and
  // not one still to start. The thread joins when it goes out of scope, before `fleet`, which it
  // refers to, is destroyed.
  std::jthread canceller([&fleet, cancel = cancel] {
    EXPECT_TRUE(fleet.service().WaitForCalls(1));
    cancel();
  });
  auto results = FanOut(parent, *factory, 1, GetStatus);
  ASSERT_EQ(results.size(), 3u);
  // The first error comes from the interrupted RPC and carries its status code. The single worker
  // then finds the parent done, so the other two get the context's plain error and the server
  // counts one call.
  EXPECT_EQ(results[0].err.message(), "rpc error: code = Canceled desc = context canceled");
  EXPECT_EQ(results[1].err.message(), "context canceled");
  EXPECT_EQ(results[2].err.message(), "context canceled");
  EXPECT_EQ(fleet.service().calls(), 1);
}

TEST(FanOutTest, TargetFailuresStayWithTheirTarget) {
  std::unique_ptr<Factory> factory = MakeFactory({"tcp://x", "10.0.0.5"});
  auto results =
      FanOut(Context::Background(), *factory, 4,
             [](const Context&, const std::string& target,
                const std::shared_ptr<grpc::Channel>&) -> Expected<std::string> { return target; });
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].target, "10.0.0.5");
  EXPECT_FALSE(results[0].err);
  EXPECT_EQ(results[0].value, "10.0.0.5");
  EXPECT_EQ(results[1].target, "tcp://x");
  // Getting the channel fails, so the callable doesn't run for this target and its value stays
  // empty. The digit sorts before "t", which makes this the second result.
  EXPECT_EQ(results[1].err.message(), "unsupported client target scheme in \"tcp://x\"");
  EXPECT_EQ(results[1].value, "");
}

TEST(FanOutTest, SameGrpcTargetSharesChannelButNotResult) {
  std::unique_ptr<Factory> factory = MakeFactory({"10.0.0.5:50000", "10.0.0.5"});
  auto results =
      FanOut(Context::Background(), *factory, 4,
             [](const Context&, const std::string&, const std::shared_ptr<grpc::Channel>& channel)
                 -> Expected<const grpc::Channel*> { return channel.get(); });
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0].value, nullptr);
  // The missing port becomes 50000, so both targets have one cache key. That key counts two users,
  // and the channel is released only after the second finishes, so both calls see the same
  // address. The pointers are compared, not followed.
  EXPECT_EQ(results[0].value, results[1].value);
}

TEST(FanOutTest, ClosedFactoryFailsEveryTarget) {
  std::unique_ptr<Factory> factory = MakeFactory({"10.0.0.5", "10.0.0.6"});
  ASSERT_FALSE(factory->Close());
  auto results =
      FanOut(Context::Background(), *factory, 4,
             [](const Context&, const std::string&,
                const std::shared_ptr<grpc::Channel>&) -> Expected<bool> { return true; });
  // The callable would return true; the error shows that it was not reached, as the closed factory
  // gives no channel.
  for (const auto& result : results) EXPECT_EQ(result.err.message(), "client factory is closed");
}

TEST(FanOutTest, NoTargetsNoResults) {
  std::unique_ptr<Factory> factory = MakeFactory({});
  auto results =
      FanOut(Context::Background(), *factory, 4,
             [](const Context&, const std::string&,
                const std::shared_ptr<grpc::Channel>&) -> Expected<bool> { return true; });
  // A count of zero returns before any worker thread is started.
  EXPECT_TRUE(results.empty());
}

}  // namespace
}  // namespace nimb::client
