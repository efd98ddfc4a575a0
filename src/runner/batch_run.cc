#include "src/runner/batch_run.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "machine/v1alpha1/machine.grpc.pb.h"
#include "src/base/rpc_status.h"
#include "src/base/text.h"
#include "src/client/call.h"
#include "src/client/follower.h"
#include "src/client/methods.h"

namespace nimb::runner {
namespace {

namespace mv = machine::v1alpha1;

// How soon a machine's status stream is opened again after it failed: a
// machine coming back is to be seen at once.
constexpr absl::Duration kWatchRetry = absl::Milliseconds(200);

// How long a machine that answered "reboot required" must stay RUNNING and
// ready to count as one that does not restart by itself.
constexpr absl::Duration kSettle = absl::Seconds(5);

// What a wait on a machine's status stream waits for.
struct WatchGoal {
  // Only a machine seen going away first (its stream failing or ending, or
  // a stage other than RUNNING) can be back.
  bool away_first = true;
  // Ends at the machine going away instead of at its coming back.
  bool until_away = false;
  // Ends when the machine, not seen going away, has stayed RUNNING and
  // ready this long; zero for never.
  absl::Duration settle = absl::ZeroDuration();
};

enum class Sighting { kBack, kAway, kStayedUp };

// What a machine's wait is for: whether it restarts by itself (then a
// reboot may still be asked for), or the last wait before it is done.
enum class WaitFor { kRestartOrNot, kBack };

Error Interrupted() {
  return RpcError(grpc::StatusCode::CANCELLED, "interrupted while waiting for it to come back");
}

// Asks a machine that needs a reboot for it.
Error AskToReboot(const Context& request, const std::shared_ptr<grpc::Channel>& channel) {
  mv::MachineService::Stub stub(channel);
  Expected<mv::RebootResponse> response =
      client::UnaryCall(request, stub, &mv::MachineService::Stub::Reboot, mv::RebootRequest());
  if (!response) return response.error();
  if (!response->accepted()) {
    return RpcError(grpc::StatusCode::FAILED_PRECONDITION,
                    "reboot required, and the machine did not accept a reboot");
  }
  return Error();
}

// One machine's wait: what it has seen of the machine so far.
struct Wait {
  WatchGoal goal;
  WaitFor purpose = WaitFor::kBack;
  // Set once the stream is being followed; only then may the wait end.
  bool started = false;
  bool away = false;
  std::optional<Sighting> seen = std::nullopt;
  std::optional<absl::Time> up_since = std::nullopt;
  CancelFunc end;
  std::unique_ptr<client::Follower> follower;
};

class BatchRun {
 public:
  BatchRun(const BatchSetting& setting, const std::vector<size_t>& indices, absl::Time deadline)
      : s_(setting), count_(indices.size()), deadline_(deadline) {
    for (size_t index : indices) calls_.push_back({index, false});
  }

  void Run() {
    const Context::CallbackId on_cancel = s_.ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    });
    // The workers bound the calls in flight, as FanOut's do.
    const size_t bound = s_.parallel > 0 ? static_cast<size_t>(s_.parallel) : count_;
    std::vector<std::thread> workers(std::min(bound, count_));
    for (std::thread& worker : workers) worker = std::thread([this] { Work(); });
    KeepTime();
    for (std::thread& worker : workers) worker.join();
    s_.ctx.RemoveCallback(on_cancel);
  }

 private:
  // A call to make: the machine's own, or the reboot it needs.
  struct Call {
    size_t index;
    bool reboot;
  };

  // A worker: makes calls until every machine is done.
  void Work() {
    while (true) {
      Call call;
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [this] { return !calls_.empty() || finished_ == count_; });
        if (calls_.empty()) return;
        call = calls_.front();
        calls_.pop_front();
      }
      call.reboot ? Reboot(call.index) : Ask(call.index);
    }
  }

  // Makes one call to machine `index`.
  template <class Make>
  Error CallMachine(size_t index, const Make& make) {
    if (s_.ctx.Done()) return NotAskedInterrupted();
    Expected<std::shared_ptr<grpc::Channel>> channel = s_.fleet.Connection(s_.targets[index]);
    if (!channel) return channel.error();
    auto [request, cancel] = s_.fleet.RequestContext(s_.ctx);
    Error err = make(request, *channel);
    cancel();
    return err;
  }

  // The machine's call, then what its answer asks for.
  void Ask(size_t index) {
    Restart restart = Restart::kNo;
    if (Error err = CallMachine(
            index, [&](const Context& request, const std::shared_ptr<grpc::Channel>& channel) {
              RolloutAnswer answer = s_.ask(index, request, channel);
              restart = answer.restart;
              return answer.err;
            })) {
      return Finish(index, err, false);
    }
    s_.outcome.answered[index] = true;
    const RolloutOptions& options = s_.options;
    if (!options.wait && !(restart == Restart::kMaybe && options.reboot)) {
      s_.outcome.still_to_reboot[index] = restart == Restart::kMaybe;
      return Finish(index, Error(), false);
    }
    ++s_.tally.pending;
    if (restart == Restart::kMaybe) {
      // Whether the machine restarts by itself is its own business: either
      // it goes away, or it stays up.
      StartWait(index, {.until_away = !options.wait, .settle = kSettle}, WaitFor::kRestartOrNot);
    } else {
      StartWait(index, {.away_first = restart == Restart::kYes}, WaitFor::kBack);
    }
  }

  // A machine that needs a reboot and stayed up is asked for it.
  void Reboot(size_t index) {
    Error err = CallMachine(index, AskToReboot);
    if (!err && s_.options.wait) return StartWait(index, {}, WaitFor::kBack);
    Finish(index, err, true);
  }

  void StartWait(size_t index, const WatchGoal& goal, WaitFor purpose) {
    auto [ctx, end] = Context::WithDeadline(s_.ctx, deadline_);
    auto follower = std::make_unique<client::Follower>(
        ctx, s_.fleet,
        client::FollowOptions{.limit = client::AttemptLimit::kNone,
                              .ended_message = "the machine ended the status stream",
                              .retry = kWatchRetry});
    client::Follower* following = follower.get();
    {
      std::lock_guard lock(mu_);
      waits_[index] = Wait{
          .goal = goal, .purpose = purpose, .end = std::move(end), .follower = std::move(follower)};
    }
    following->Follow(s_.targets[index], client::methods::kWatchStatus, mv::WatchStatusRequest(),
                      {.message =
                           [this, index](const mv::WatchStatusResponse& response) {
                             See(index, &response.status());
                             return true;
                           },
                       .failed = [this, index](const Error&) { See(index, nullptr); }});
    std::lock_guard lock(mu_);
    waits_[index].started = true;
    changed_.notify_all();
  }

  // What machine `index`'s stream showed; `status` is null for an attempt
  // that failed or that the machine ended.
  void See(size_t index, const mv::MachineStatus* status) {
    std::lock_guard lock(mu_);
    auto found = waits_.find(index);
    if (found == waits_.end()) return;  // the wait is over; its follower is stopping
    Wait& wait = found->second;
    if (status == nullptr || status->stage() != mv::MACHINE_STAGE_RUNNING) {
      wait.away = true;
      wait.up_since.reset();
      if (wait.goal.until_away) wait.seen = Sighting::kAway;
    } else if (!status->ready()) {
      wait.up_since.reset();
    } else if (wait.away || !wait.goal.away_first) {
      wait.seen = Sighting::kBack;
    } else if (!wait.up_since) {
      wait.up_since = absl::Now();
    }
    changed_.notify_all();
  }

  // How `wait` ends at `now`, if it does; otherwise lowers `wake` to when
  // it next may.
  std::optional<Expected<Sighting>> Verdict(const Wait& wait, absl::Time now,
                                            absl::Time* wake) const {
    if (wait.seen) return *wait.seen;
    if (s_.ctx.Done()) return Unexpected(Interrupted());
    if (now >= deadline_) {
      return Unexpected(
          RpcError(grpc::StatusCode::DEADLINE_EXCEEDED,
                   absl::StrCat(kNotBackWithin, DurationText(s_.options.wait_timeout))));
    }
    if (wait.goal.settle > absl::ZeroDuration() && wait.up_since) {
      const absl::Time settled = *wait.up_since + wait.goal.settle;
      if (now >= settled) return Sighting::kStayedUp;
      *wake = std::min(*wake, settled);
    }
    return std::nullopt;
  }

  // The calling thread: ends the waits that are over, until every machine
  // is done.
  void KeepTime() {
    std::unique_lock lock(mu_);
    while (finished_ < count_) {
      const absl::Time now = absl::Now();
      absl::Time wake = std::min(deadline_, s_.ctx.Deadline().value_or(absl::InfiniteFuture()));
      std::vector<std::pair<size_t, Expected<Sighting>>> over;
      std::vector<Wait> ended;
      for (auto it = waits_.begin(); it != waits_.end();) {
        std::optional<Expected<Sighting>> verdict;
        if (it->second.started) verdict = Verdict(it->second, now, &wake);
        if (!verdict) {
          ++it;
          continue;
        }
        over.emplace_back(it->first, *std::move(verdict));
        ended.push_back(std::move(it->second));
        it = waits_.erase(it);
      }
      if (over.empty()) {
        changed_.wait_until(lock, absl::ToChronoTime(wake));
        continue;
      }
      lock.unlock();
      for (size_t i = 0; i < over.size(); ++i) {
        ended[i].end();
        ended[i].follower.reset();  // waits until its stream has let go
        WaitOver(over[i].first, ended[i].purpose, over[i].second);
      }
      lock.lock();
    }
  }

  void WaitOver(size_t index, WaitFor purpose, const Expected<Sighting>& seen) {
    if (!seen) return Finish(index, seen.error(), true);
    if (purpose == WaitFor::kRestartOrNot && *seen == Sighting::kStayedUp) {
      if (!s_.options.reboot) {
        s_.outcome.still_to_reboot[index] = true;
        return Finish(index, Error(), true);
      }
      std::lock_guard lock(mu_);
      calls_.push_back({index, true});
      changed_.notify_all();
      return;
    }
    Finish(index, Error(), true);
  }

  // Machine `index` is done; `waited` when it was among those pending.
  void Finish(size_t index, const Error& err, bool waited) {
    if (waited) {
      --s_.tally.pending;
      s_.outcome.back[index] = s_.options.wait && !err;
    }
    s_.outcome.errors[index] = err;
    ++(err ? s_.tally.failed : s_.tally.done);
    s_.fleet.Release(s_.targets[index]);
    std::lock_guard lock(mu_);
    ++finished_;
    changed_.notify_all();
  }

  const BatchSetting& s_;
  const size_t count_;
  const absl::Time deadline_;
  std::mutex mu_;
  // Wakes the workers (a call to make, or the end) and the calling thread
  // (a wait's news, the end of a machine, an interrupt).
  std::condition_variable changed_;
  std::deque<Call> calls_;        // guarded by mu_
  std::map<size_t, Wait> waits_;  // guarded by mu_; by target index
  size_t finished_ = 0;           // guarded by mu_
};

}  // namespace

Error NotAskedInterrupted() {
  return RpcError(grpc::StatusCode::ABORTED, "not started: interrupted");
}

void RunBatch(const BatchSetting& setting, const std::vector<size_t>& indices,
              absl::Time deadline) {
  if (indices.empty()) return;
  BatchRun(setting, indices, deadline).Run();
}

}  // namespace nimb::runner
