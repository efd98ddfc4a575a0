#include "src/nimbdsim/watch_status_call.h"

#include <grpcpp/alarm.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "absl/time/time.h"
#include "src/nimbdsim/caller.h"

namespace nimb::nimbdsim {
namespace {

namespace mv = machine::v1alpha1;

constexpr char kMethod[] = "WatchStatus";

class WatchStatusCall final : public grpc::ServerWriteReactor<mv::WatchStatusResponse>,
                              public StatusFeed::Watcher {
 public:
  WatchStatusCall(grpc::CallbackServerContext* context, const CallPolicy& policy, StatusFeed& feed)
      : peer_(Caller(*context)), policy_(policy), feed_(feed) {
    if (policy.latency() <= absl::ZeroDuration()) {
      Start();
      return;
    }
    delayed_ = true;
    // The alarm always calls back exactly once, also when cancelled, and
    // the call is finished only after it, so this object outlives it.
    SetDelay(alarm_, policy.latency(), [this](bool fired) {
      {
        std::lock_guard lock(mu_);
        delayed_ = false;
      }
      if (fired) {
        Start();
      } else {
        End(grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled"));
      }
    });
  }

  void Show(const mv::WatchStatusResponse& update) override {
    {
      std::lock_guard lock(mu_);
      if (end_) return;
      if (writing_) {
        waiting_ = update;
        return;
      }
      writing_ = true;
      sending_ = update;
    }
    StartWrite(&sending_);
  }

  void Stopping() override {
    End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "the daemon is stopping"));
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      feed_.Remove(this);
      End(ClientGone());
    }
    std::optional<grpc::Status> end;
    bool next = false;
    {
      std::lock_guard lock(mu_);
      if (end_ || !waiting_) {
        writing_ = false;
        end = end_;
      } else {
        sending_ = *std::move(waiting_);
        waiting_.reset();
        next = true;
      }
    }
    if (next) return StartWrite(&sending_);
    if (end) Conclude(*end);
  }

  void OnCancel() override {
    bool delayed;
    {
      std::lock_guard lock(mu_);
      delayed = delayed_;
    }
    // A call cancelled while it waits is ended by the alarm's callback.
    if (delayed) return alarm_.Cancel();
    feed_.Remove(this);
    End(ClientGone());
  }

  void OnDone() override {
    feed_.Remove(this);
    delete this;
  }

 private:
  static grpc::Status ClientGone() {
    return grpc::Status(grpc::StatusCode::CANCELLED, "watch ended by the client");
  }

  void Start() {
    if (std::optional<grpc::Status> failure = policy_.InjectedFailure(kMethod)) {
      return End(*failure);
    }
    if (!feed_.Add(this)) Stopping();
  }

  // Ends the call with `status` unless it has an end already; a write in
  // flight is let finish first.
  void End(grpc::Status status) {
    {
      std::lock_guard lock(mu_);
      if (end_) return;
      end_ = status;
      if (writing_) return;
    }
    Conclude(status);
  }

  void Conclude(const grpc::Status& status) {
    policy_.LogOutcome(kMethod, peer_, status);
    Finish(status);
  }

  const std::string peer_;
  const CallPolicy& policy_;
  StatusFeed& feed_;
  grpc::Alarm alarm_;
  std::mutex mu_;
  bool delayed_ = false;                            // guarded by mu_ once the alarm is set
  bool writing_ = false;                            // guarded by mu_
  mv::WatchStatusResponse sending_;                 // guarded by mu_ while not writing_
  std::optional<mv::WatchStatusResponse> waiting_;  // guarded by mu_
  std::optional<grpc::Status> end_;                 // guarded by mu_
};

}  // namespace

grpc::ServerWriteReactor<mv::WatchStatusResponse>* ServeWatchStatus(
    grpc::CallbackServerContext* context, const CallPolicy& policy, StatusFeed& feed) {
  return new WatchStatusCall(context, policy, feed);
}

}  // namespace nimb::nimbdsim
