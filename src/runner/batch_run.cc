#include "src/runner/batch_run.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "absl/time/clock.h"
#include "machine/v1alpha1/machine.pb.h"
#include "src/base/rpc_status.h"
#include "src/client/call.h"
#include "src/client/fan_out.h"
#include "src/client/follower.h"
#include "src/client/methods.h"
#include "src/runner/wait_rules.h"

namespace nimb::runner {
namespace {

namespace mv = machine::v1alpha1;

// How soon a machine's status stream is opened again after it failed: a
// machine coming back is to be seen at once.
constexpr absl::Duration kWatchRetry = absl::Milliseconds(200);

// What a machine's wait is for: whether it restarts by itself (then a
// reboot may still be asked for), or the last wait before it is done.
enum class WaitFor { kRestartOrNot, kBack };

// Asks a machine that needs a reboot for it; `restart` says why it needs
// one (kMaybe or kWhenAsked).
Error AskToReboot(const Context& request, const std::shared_ptr<grpc::Channel>& channel,
                  Restart restart) {
  Expected<mv::RebootResponse> response =
      client::UnaryCall(request, *channel, client::methods::kReboot, mv::RebootRequest());
  if (!response) return response.error();
  if (!response->accepted()) {
    return RpcError(grpc::StatusCode::FAILED_PRECONDITION,
                    restart == Restart::kWhenAsked
                        ? "configuration staged, and the machine did not accept a reboot"
                        : "reboot required, and the machine did not accept a reboot");
  }
  return Error();
}

// One machine's wait: what it has seen of the machine so far.
struct Wait {
  MachineWait machine;
  WaitFor purpose = WaitFor::kBack;
  // Set once the stream is being followed; only then may the wait end.
  bool started = false;
  CancelFunc end;
  std::unique_ptr<client::Follower> follower;
};

class BatchRun {
 public:
  BatchRun(const BatchSetting& setting, const std::vector<size_t>& indices, absl::Time deadline)
      : s_(setting),
        count_(indices.size()),
        limits_{.deadline = deadline, .wait_timeout = setting.options.wait_timeout} {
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
      call.reboot ? Reboot(call.index, Restart::kMaybe) : Ask(call.index);
    }
  }

  // Makes one call to machine `index`.
  template <class Make>
  Error CallMachine(size_t index, const Make& make) {
    if (s_.ctx.Done()) return NotAskedInterrupted();
    return client::OnTarget(s_.ctx, s_.fleet, s_.targets[index], make);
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
    const bool staged = restart == Restart::kWhenAsked;
    if (!options.wait && !((restart == Restart::kMaybe || staged) && options.reboot)) {
      s_.outcome.still_to_reboot[index] = restart == Restart::kMaybe;
      return Finish(index, Error(), false);
    }
    ++s_.tally.pending;
    // A staged configuration takes effect at the reboot that --reboot asks
    // for at once.
    if (staged && options.reboot) return Reboot(index, restart);
    StartWait(index, GoalAfterAnswer(restart, options.wait),
              restart == Restart::kMaybe ? WaitFor::kRestartOrNot : WaitFor::kBack);
  }

  // A machine that needs a reboot and stayed up, or that staged a
  // configuration, is asked for it.
  void Reboot(size_t index, Restart restart) {
    if (s_.ctx.Done()) {
      s_.outcome.still_to_reboot[index] = true;
      return Finish(index, NotAskedInterrupted(), true);
    }
    Error err = CallMachine(
        index, [restart](const Context& request, const std::shared_ptr<grpc::Channel>& channel) {
          return AskToReboot(request, channel, restart);
        });
    if (!err && s_.options.wait) return StartWait(index, kGoalAfterReboot, WaitFor::kBack);
    Finish(index, err, true);
  }

  void StartWait(size_t index, const WatchGoal& goal, WaitFor purpose) {
    auto [ctx, end] = Context::WithDeadline(s_.ctx, limits_.deadline);
    auto follower = std::make_unique<client::Follower>(
        ctx, s_.fleet,
        client::FollowOptions{.limit = client::AttemptLimit::kNone,
                              .ended_message = "the machine ended the status stream",
                              .retry = kWatchRetry});
    client::Follower* following = follower.get();
    {
      std::lock_guard lock(mu_);
      waits_.insert_or_assign(index, Wait{.machine = MachineWait(goal),
                                          .purpose = purpose,
                                          .end = std::move(end),
                                          .follower = std::move(follower)});
    }
    following->Follow(s_.targets[index], client::methods::kWatchStatus, mv::WatchStatusRequest(),
                      {.message =
                           [this, index](const mv::WatchStatusResponse& response) {
                             See(index, &response.status());
                             return true;
                           },
                       .failed = [this, index](const Error&) { See(index, nullptr); }});
    std::lock_guard lock(mu_);
    waits_.at(index).started = true;
    changed_.notify_all();
  }

  // What machine `index`'s stream showed; `status` is null for an attempt
  // that failed or that the machine ended.
  void See(size_t index, const mv::MachineStatus* status) {
    std::lock_guard lock(mu_);
    auto found = waits_.find(index);
    if (found == waits_.end()) return;  // the wait is over; its follower is stopping
    found->second.machine.See(status, absl::Now());
    changed_.notify_all();
  }

  // The calling thread: ends the waits that are over, until every machine
  // is done.
  void KeepTime() {
    std::unique_lock lock(mu_);
    while (finished_ < count_) {
      const absl::Time now = absl::Now();
      absl::Time wake =
          std::min(limits_.deadline, s_.ctx.Deadline().value_or(absl::InfiniteFuture()));
      std::vector<std::pair<size_t, Expected<Sighting>>> over;
      std::vector<Wait> ended;
      for (auto it = waits_.begin(); it != waits_.end();) {
        std::optional<Expected<Sighting>> verdict;
        if (it->second.started) {
          verdict = it->second.machine.Verdict(limits_, s_.ctx.Done(), now, &wake);
        }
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
  const BatchLimits limits_;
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
