/*
 * Checks how cancellation and deadlines travel through a tree of contexts, and when callbacks run.
 * The tests use real clocks and threads, with long waits only as upper bounds that a working
 * context ends early.
 */
#include "src/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace nimb {
namespace {

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithTimeout(child, absl::Hours(1));
  cancel_child();
  EXPECT_FALSE(parent.Err());
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled()));
  cancel_parent();
  cancel_grandchild();
  EXPECT_TRUE(parent.Err().Is(ErrCanceled()));
}

TEST(ContextTest, DeadlineExpiresAndIsInherited) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), absl::Milliseconds(20));
  auto [child, cancel_child] = Context::WithTimeout(ctx, absl::Hours(1));
  EXPECT_FALSE(ctx.Err());
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  // Returns after about 20 ms, not 10 s, since the wait is cut at the inherited deadline.
  Error err = child.WaitFor(absl::Seconds(10));
  EXPECT_TRUE(err.Is(ErrDeadlineExceeded()));
  EXPECT_EQ(err.message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
  cancel_child();
  cancel();
  // Cancelling after expiry records the deadline error, so the answer does not turn into a
  // cancellation.
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
}

TEST(ContextTest, CallbacksRunOnceAcrossThreads) {
  auto [root, cancel_root] = Context::WithCancel(Context::Background());
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  std::vector<CancelFunc> cancels;
  for (int i = 0; i < 8; ++i) {
    auto [child, cancel] = Context::WithCancel(root);
    cancels.push_back(cancel);
    child.OnCancel([&runs] { runs++; });
    // Whether a thread starts waiting before or after the cancellation, the predicate sees the
    // recorded error, so either order passes.
    threads.emplace_back([child] { EXPECT_TRUE(child.WaitFor(absl::Seconds(30))); });
  }
  std::thread canceller([cancel = cancel_root] { cancel(); });
  canceller.join();
  for (auto& t : threads) t.join();
  // The root has already cancelled these children, so the calls must not raise the count beyond
  // one run for each of the 8.
  for (auto& c : cancels) c();
  EXPECT_EQ(runs.load(), 8);
}

TEST(ContextTest, RemovedCallbackDoesNotRunAndLateCallbackRunsAtOnce) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool removed_ran = false;
  auto id = ctx.OnCancel([&] { removed_ran = true; });
  ctx.RemoveCallback(id);
  cancel();
  EXPECT_FALSE(removed_ran);
  bool late_ran = false;
  ctx.OnCancel([&] { late_ran = true; });
  EXPECT_TRUE(late_ran);
}

}  // namespace
}  // namespace nimb
