// The completion front against in-process machines on Unix sockets: the
// bound on calls in flight, the handlers on the draining thread, deadlines,
// cancellation, and calls that are not made.
#include "src/client/call_burst.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "src/base/rpc_status.h"
#include "src/testing/fake_machine.h"
#include "src/testing/temp_dir.h"

namespace nimb::client {
namespace {

namespace mv = machine::v1alpha1;

// The answer or failure of a call, as "hostname" or "Code: message".
std::string Outcome(const Expected<mv::GetStatusResponse>& answer) {
  if (answer) return answer->status().hostname();
  const RpcStatus* status = answer.error().As<RpcStatus>();
  return status ? absl::StrCat(CodeName(status->code), ": ", status->message)
                : answer.error().message();
}

// One machine on `count` Unix sockets, each a target of the fleet's one
// context, "local".
class SocketFleet {
 public:
  SocketFleet(int count, testing::NamedMachine named, absl::Duration timeout = absl::Seconds(5)) {
    clientconfig::ResolvedContext context;
    context.name = "local";
    std::vector<std::string> addresses;
    for (int i = 0; i < count; ++i) {
      const std::string path = dir_.Path(absl::StrCat("m", i, ".sock"));
      addresses.push_back("unix:" + path);
      context.nodes.push_back("unix://" + path);
    }
    machine_ =
        testing::StartNamedMachine(addresses, grpc::InsecureServerCredentials(), std::move(named));
    fleet_ = NewFleet({.contexts = {context}, .timeout = timeout, .maintenance = true}).value();
  }
  ~SocketFleet() { EXPECT_TRUE(fleet_->Close().ok()); }

  Fleet& fleet() { return *fleet_; }
  testing::FakeMachine& machine() { return *machine_; }

 private:
  testing::TempDir dir_{"nimb-burst"};
  std::unique_ptr<testing::FakeMachine> machine_;
  std::unique_ptr<Fleet> fleet_;
};

// Runs one GetStatus on every target of `fleet` in one burst and returns
// the outcomes by target, checking that each handler ran on this thread.
std::map<std::string, std::string> StatusBurst(const Context& ctx, Fleet& fleet, int limit) {
  std::map<std::string, std::string> outcomes;
  CallBurst burst(ctx, fleet, limit);
  const std::thread::id caller = std::this_thread::get_id();
  for (const ContextTarget& target : fleet.Targets()) {
    burst.Add(target, methods::kGetStatus, mv::GetStatusRequest(),
              [&outcomes, target, caller](Expected<mv::GetStatusResponse> answer) {
                EXPECT_EQ(std::this_thread::get_id(), caller);
                outcomes[target.target] = Outcome(answer);
              });
  }
  burst.Run();
  return outcomes;
}

TEST(CallBurstTest, BoundsCallsInFlightAndAnswersEveryTarget) {
  for (int limit : {0, 1, 3}) {
    SocketFleet machines(8, {.hostname = "m", .delay = absl::Milliseconds(30)});
    std::map<std::string, std::string> outcomes =
        StatusBurst(Context::Background(), machines.fleet(), limit);
    ASSERT_EQ(outcomes.size(), 8u) << limit;
    for (const auto& [target, outcome] : outcomes) EXPECT_EQ(outcome, "m") << target;
    EXPECT_EQ(machines.machine().calls(), 8) << limit;
    EXPECT_LE(machines.machine().max_in_flight(), limit > 0 ? limit : 8) << limit;
    if (limit != 1) {
      EXPECT_GT(machines.machine().max_in_flight(), 1) << limit;
    }
  }
}

TEST(CallBurstTest, EachCallHasTheRequestTimeoutFromItsStart) {
  // Two at a time, each hanging until its deadline: every call fails on its
  // own deadline, so the burst lasts about two timeouts, not one.
  SocketFleet machines(4, {.hang = true}, absl::Milliseconds(300));
  const absl::Time start = absl::Now();
  std::map<std::string, std::string> outcomes =
      StatusBurst(Context::Background(), machines.fleet(), 2);
  for (const auto& [target, outcome] : outcomes) {
    EXPECT_EQ(outcome, "DeadlineExceeded: context deadline exceeded") << target;
  }
  EXPECT_EQ(machines.machine().calls(), 4);
  EXPECT_GE(absl::Now() - start, absl::Milliseconds(600));
}

TEST(CallBurstTest, CancellingEndsCallsInFlightAndMakesNoMore) {
  SocketFleet machines(5, {.hang = true}, absl::Seconds(30));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&machines, cancel] {
    machines.machine().WaitForCalls(2);
    cancel();
  });
  std::map<std::string, std::string> outcomes = StatusBurst(ctx, machines.fleet(), 2);
  canceller.join();
  // The two in flight end on the wire; the rest are never made.
  std::map<std::string, int> counts;
  for (const auto& [target, outcome] : outcomes) ++counts[outcome];
  EXPECT_EQ(counts, (std::map<std::string, int>{{"Canceled: context canceled", 2},
                                                {"context canceled", 3}}));
  EXPECT_EQ(machines.machine().calls(), 2);
}

TEST(CallBurstTest, HandlersAddCallsAndUnselectedContextsFailWithoutACall) {
  SocketFleet machines(1, {.hostname = "m"});
  const ContextTarget target = machines.fleet().Targets().front();
  std::vector<std::string> outcomes;
  CallBurst burst(Context::Background(), machines.fleet(), 1);
  auto record = [&outcomes](Expected<mv::GetStatusResponse> answer) {
    outcomes.push_back(Outcome(answer));
  };
  burst.Add(target, methods::kGetStatus, mv::GetStatusRequest(),
            [&](Expected<mv::GetStatusResponse> answer) {
              record(answer);
              burst.Add(target, methods::kGetStatus, mv::GetStatusRequest(), record);
            });
  burst.Add({"elsewhere", target.target}, methods::kGetStatus, mv::GetStatusRequest(), record);
  burst.Run();
  EXPECT_EQ(outcomes,
            (std::vector<std::string>{"m", "client context \"elsewhere\" is not selected", "m"}));
  EXPECT_EQ(machines.machine().calls(), 2);
}

}  // namespace
}  // namespace nimb::client
