/*
 * Checks a Factory on its own: its target list, the request contexts it hands out, its channel
 * cache and its closing. Each case builds a fresh factory through MakeFactory and makes no RPC, so
 * the host names need no server behind them. Channels are compared by identity only, and failures
 * by their exact message.
 */
#include "src/client/factory.h"

#include <gtest/gtest.h>

#include "absl/time/clock.h"
#include "src/testing/factory.h"

namespace nimb::client {
namespace {

using testing::MakeFactory;

TEST(FactoryTest, TargetsAreSortedCopies) {
  std::unique_ptr<Factory> factory = MakeFactory({"b", "a:7000", "a"}, absl::Seconds(1));
  std::vector<std::string> targets = factory->Targets();
  EXPECT_EQ(targets, (std::vector<std::string>{"a", "a:7000", "b"}));
  // Emptying the returned list must leave the factory's own list whole, so the next call still
  // gives three.
  targets.clear();
  EXPECT_EQ(factory->Targets().size(), 3u);
}

TEST(FactoryTest, RequestDeadlineIsTheTimeoutFromNow) {
  // A zero timeout selects the default of 30 seconds; three seconds is kept as given.
  for (auto [timeout, want] : {std::pair{absl::ZeroDuration(), absl::Seconds(30)},
                               std::pair{absl::Seconds(3), absl::Seconds(3)}}) {
    std::unique_ptr<Factory> factory = MakeFactory({"a"}, timeout);
    // The clock is read before and after the call, so the deadline is bracketed without any
    // tolerance.
    absl::Time before = absl::Now();
    auto [request, cancel] = factory->RequestContext(Context::Background());
    ASSERT_TRUE(request.Deadline().has_value());
    EXPECT_GE(*request.Deadline(), before + want);
    EXPECT_LE(*request.Deadline(), absl::Now() + want);
    EXPECT_FALSE(request.Err());
    cancel();
    EXPECT_TRUE(request.Err().Is(ErrCanceled()));
  }
}

TEST(FactoryTest, RequestContextFollowsParent) {
  std::unique_ptr<Factory> factory = MakeFactory({"a"}, absl::Seconds(30));
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [request, cancel] = factory->RequestContext(parent);
  // The parent is cancelled while the request's own cancel is still unused, so the error can only
  // come from the parent.
  cancel_parent();
  EXPECT_TRUE(request.Err().Is(ErrCanceled()));
  cancel();
}

TEST(FactoryTest, ConnectionsAreCachedByGrpcTarget) {
  std::unique_ptr<Factory> factory = MakeFactory({"node1"}, absl::Seconds(1));
  auto first = factory->Connection("node1");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*factory->Connection("node1"), *first);
  // Trimming the spaces and adding the default port 50000 give both spellings one cache key; port
  // 7000 makes another.
  EXPECT_EQ(*factory->Connection(" node1:50000 "), *first);
  EXPECT_NE(*factory->Connection("node1:7000"), *first);
}

TEST(FactoryTest, InvalidTargetFailsWithItsNormalisationError) {
  std::unique_ptr<Factory> factory = MakeFactory({"node1"}, absl::Seconds(1));
  auto connection = factory->Connection(":7000");
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().message(), "client target \":7000\" has no host");
}

TEST(FactoryTest, CloseIsFinalAndIdempotent) {
  std::unique_ptr<Factory> factory = MakeFactory({"node1"}, absl::Seconds(1));
  ASSERT_TRUE(factory->Connection("node1").has_value());
  EXPECT_FALSE(factory->Close());
  EXPECT_FALSE(factory->Close());
  auto connection = factory->Connection("node1");
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().message(), "client factory is closed");
  // The empty target keeps its own error even after Close, so the target is checked before the
  // closed state.
  EXPECT_EQ(factory->Connection("").error().message(), "client target is empty");
}

}  // namespace
}  // namespace nimb::client
