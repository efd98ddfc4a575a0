// Unary calls on the callback API, bounded over many machines with
// RunBounded, against in-process machines on Unix sockets.
#include "src/client/async_call.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "src/client/fan_out.h"
#include "src/testing/factory.h"
#include "src/testing/fake_machine.h"
#include "src/testing/temp_dir.h"

namespace nimb::client {
namespace {

namespace mv = machine::v1alpha1;

// The answer or failure of a call, as "hostname" or "Code: message".
std::string Outcome(const Expected<mv::GetStatusResponse>& answer) {
  if (answer) return answer->status().hostname();
  // As gives nullptr for an error that is not an RPC status, and then the bare message is used. A
  // NOT_FOUND status with the message "gone" reads "NotFound: gone".
  const RpcStatus* status = answer.error().As<RpcStatus>();
  return status ? absl::StrCat(CodeName(status->code), ": ", status->message)
                : answer.error().message();
}

// Waits for the callback of one call.
class Answer {
 public:
  // The callback holds a plain `this`, so the Answer must outlive its call; the test waits on each
  // one before leaving scope. It notifies while holding the lock, so Wait cannot return, and the
  // Answer cannot go away, before notify_all is through.
  std::function<void(Expected<mv::GetStatusResponse>)> Callback() {
    return [this](Expected<mv::GetStatusResponse> answer) {
      std::lock_guard lock(mu_);
      outcome_ = Outcome(answer);
      done_.notify_all();
    };
  }
  std::string Wait() {
    std::unique_lock lock(mu_);
    // The predicate covers a callback that ran before Wait was called. There is no timeout: a
    // callback that never runs blocks the test.
    done_.wait(lock, [&] { return outcome_.has_value(); });
    return *outcome_;
  }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  // Never reset, so each call needs an Answer of its own. Being optional, it tells an empty
  // hostname from no answer yet.
  std::optional<std::string> outcome_;
};

TEST(StartUnaryCall, AnswersFailuresDeadlinesAndCancellation) {
  testing::TempDir dir("nimb-async");
  const std::string target = "unix://" + dir.Path("m.sock");
  std::unique_ptr<testing::FakeMachine> machine = testing::StartNamedMachine(
      {"unix:" + dir.Path("m.sock")}, grpc::InsecureServerCredentials(), {.hostname = "m"});
  std::unique_ptr<Factory> factory = testing::MakeFactory({target});
  std::shared_ptr<grpc::Channel> channel = factory->Connection(target).value();

  Answer answered;
  StartUnaryCall(Context::Background(), *channel, methods::kGetStatus, mv::GetStatusRequest(),
                 answered.Callback());
  EXPECT_EQ(answered.Wait(), "m");

  machine->On("GetStatus", testing::Reply::Failure(grpc::StatusCode::NOT_FOUND, "gone"));
  Answer failed;
  StartUnaryCall(Context::Background(), *channel, methods::kGetStatus, mv::GetStatusRequest(),
                 failed.Callback());
  EXPECT_EQ(failed.Wait(), "NotFound: gone");

  // The machine now leaves calls open, so the next one can end only by its 200 ms deadline and the
  // last one only by cancel().
  machine->On("GetStatus", testing::Reply{.hang = true});
  auto [short_lived, end] = Context::WithTimeout(Context::Background(), absl::Milliseconds(200));
  Answer late;
  StartUnaryCall(short_lived, *channel, methods::kGetStatus, mv::GetStatusRequest(),
                 late.Callback());
  EXPECT_EQ(late.Wait(), "DeadlineExceeded: context deadline exceeded");
  end();

  auto [cancellable, cancel] = Context::WithCancel(Context::Background());
  Answer cancelled;
  StartUnaryCall(cancellable, *channel, methods::kGetStatus, mv::GetStatusRequest(),
                 cancelled.Callback());
  // Counts every call so far: one answered, one failed, one timed out and this one. Waiting for
  // the fourth makes cancel() hit a call the machine already has, not one still on its way.
  ASSERT_TRUE(machine->WaitForCalls(4));
  cancel();
  EXPECT_EQ(cancelled.Wait(), "Canceled: context canceled");
  EXPECT_TRUE(factory->Close().ok());
}

TEST(RunBounded, StartsEachIndexOnceInOrderWithAtMostTheLimitUnfinished) {
  for (int limit : {0, 1, 3}) {
    constexpr size_t kCount = 20;
    std::mutex mu;
    std::vector<size_t> started;
    size_t unfinished = 0, most_unfinished = 0;
    std::vector<std::thread> finishers;
    RunBounded(kCount, limit, [&](size_t index, std::function<void()> done) {
      {
        std::lock_guard lock(mu);
        started.push_back(index);
        most_unfinished = std::max(most_unfinished, ++unfinished);
      }
      // `done` is captured by copy because a finisher thread uses it after the start function has
      // returned. The count drops before done() runs, as done() frees a place for the next index:
      // with limit 1 the other order could record two unfinished. The lock is released first too,
      // since a start made from within done() would take `mu` again.
      auto finish = [&, done] {
        {
          std::lock_guard lock(mu);
          --unfinished;
        }
        done();
      };
      // Every other index finishes at once, on the starting thread.
      if (index % 2 == 0) {
        finish();
      } else {
        finishers.emplace_back([finish] {
          absl::SleepFor(absl::Milliseconds(2));
          finish();
        });
      }
    });
    // The threads refer to this iteration's locals, so they must end before those go out of scope.
    for (std::thread& finisher : finishers) finisher.join();
    std::vector<size_t> in_order(kCount);
    for (size_t i = 0; i < kCount; ++i) in_order[i] = i;
    EXPECT_EQ(started, in_order) << limit;
    EXPECT_EQ(unfinished, 0u) << limit;
    // Limit 0 means no bound, so there only kCount caps the peak.
    EXPECT_LE(most_unfinished, limit > 0 ? static_cast<size_t>(limit) : kCount) << limit;
    if (limit == 3) {
      // Shows that work does overlap: index 0 finishes at once, index 1 sleeps on its thread, and
      // index 2 starts meanwhile, which makes two unfinished.
      EXPECT_GE(most_unfinished, 2u);
    }
  }
}

}  // namespace
}  // namespace nimb::client
