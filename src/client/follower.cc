#include "src/client/follower.h"

#include <grpcpp/alarm.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/client_callback.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "absl/time/clock.h"
#include "src/client/stream_backoff.h"

namespace nimb::client {
namespace {

// How often an attempt waiting for its connection or for a place to wait
// in looks again, at the latest.
constexpr absl::Duration kConnectionCheck = absl::Milliseconds(50);

// One wait of a stream on a gRPC alarm: runs `fired` once, with true when
// the deadline passed and false when the wait was cancelled. Cancel may
// come before, during or after Start, from any thread.
class Timer : public std::enable_shared_from_this<Timer> {
 public:
  explicit Timer(std::function<void(bool)> fired) : fired_(std::move(fired)) {}

  void Start(absl::Time deadline) {
    // The alarm's callback keeps the wait alive until it runs, and lets go
    // of it before `fired` reports the wait's end: what `fired` ends may be
    // the last thing its owner waits for, and no gRPC object is to outlive
    // that (at the process's exit it would be freed after gRPC itself).
    alarm_.Set(absl::ToChronoTime(deadline), [self = shared_from_this()](bool expired) mutable {
      std::function<void(bool)> fired = self->fired_;
      self.reset();
      fired(expired);
    });
    bool cancelled;
    {
      std::lock_guard lock(mu_);
      started_ = true;
      cancelled = cancelled_;
    }
    if (cancelled) alarm_.Cancel();
  }

  void Cancel() {
    bool started;
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      started = started_;
    }
    if (started) alarm_.Cancel();
  }

 private:
  const std::function<void(bool)> fired_;
  grpc::Alarm alarm_;
  std::mutex mu_;
  bool started_ = false;    // guarded by mu_
  bool cancelled_ = false;  // guarded by mu_
};

}  // namespace

// Watches channels for changes of their state on a completion queue of its
// own. The thread waiting on that queue also drives the connections being
// set up: a channel connecting with no call on it makes progress only
// while some thread polls for it, or else at gRPC's backup poll, seconds
// later.
class Follower::StateWatcher {
 public:
  StateWatcher() : thread_([this] { Run(); }) {}
  ~StateWatcher() {
    queue_.Shutdown();
    thread_.join();
  }

  void Watch(grpc::Channel& channel, grpc_connectivity_state state, absl::Time deadline,
             std::function<void()> changed) {
    channel.NotifyOnStateChange(state, absl::ToChronoTime(deadline), &queue_,
                                new std::function<void()>(std::move(changed)));
  }

 private:
  void Run() {
    void* tag;
    bool changed;
    while (queue_.Next(&tag, &changed)) {
      std::unique_ptr<std::function<void()>> then(static_cast<std::function<void()>*>(tag));
      (*then)();
    }
  }

  grpc::CompletionQueue queue_;
  std::thread thread_;
};

// Lets a cancellation of the context stop the follower while it exists.
struct Follower::Canceller {
  std::mutex mu;
  Follower* follower;  // guarded by mu; null once the follower is going
};

// One followed stream: a chain of attempts, each a connection wait, a call
// and a wait before the next. At any time the stream has exactly one call
// or wait outstanding (a call may have its first-message limit beside it),
// and whoever completes it starts the next, so stopping cancels what is
// outstanding and the chain ends there.
class Follower::Stream {
 public:
  Stream(Follower& follower, ContextTarget target, const char* path, grpc::ByteBuffer request,
         RawHandlers handlers)
      : follower_(follower),
        target_(std::move(target)),
        path_(path),
        request_(std::move(request)),
        handlers_(std::move(handlers)) {}

  // The first attempt.
  void Start() { Attempt(); }

  // Cancels the call or wait outstanding; nothing follows it.
  void Stop() {
    std::shared_ptr<Timer> wait, limit;
    std::shared_ptr<Call> call;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      wait = wait_;
      limit = first_message_limit_;
      call = call_;
    }
    if (wait) wait->Cancel();
    if (limit) limit->Cancel();
    if (call) call->context.TryCancel();
  }

 private:
  // One call of the stream; it keeps itself alive until gRPC is done
  // with it.
  class Call : public grpc::ClientReadReactor<grpc::ByteBuffer> {
   public:
    explicit Call(Stream& stream) : stream_(stream) {}

    void Start(const std::shared_ptr<Call>& self, const grpc::ByteBuffer& request) {
      self_ = self;
      const grpc::internal::RpcMethod method(
          stream_.path_, grpc::internal::RpcMethod::SERVER_STREAMING, stream_.channel_);
      grpc::internal::ClientCallbackReaderFactory<grpc::ByteBuffer>::Create(
          stream_.channel_.get(), method, &context, &request, this);
      StartRead(&message);
      StartCall();
    }

    void OnReadDone(bool ok) override {
      if (ok) stream_.Received(*this);
    }

    // gRPC is done with the call: this reactor and its context may go
    // here, and go before the stream reports the end (see Timer::Start).
    void OnDone(const grpc::Status& status) override {
      Stream& stream = stream_;
      const grpc::Status done = status;
      self_.reset();  // the stream's own reference goes in CallDone
      stream.CallDone(done);
    }

    grpc::ClientContext context;
    grpc::ByteBuffer message;

   private:
    Stream& stream_;
    std::shared_ptr<Call> self_;
  };

  void Attempt() {
    const Context& ctx = follower_.ctx_;
    if (ctx.Done()) return;
    {
      std::lock_guard lock(mu_);
      delivered_ = false;
      opened_ = false;
    }
    Expected<std::shared_ptr<grpc::Channel>> channel = follower_.fleet_.Connection(target_);
    if (!channel) {
      Ended(channel.error());
      return;
    }
    auto [limit, end_limit] = follower_.fleet_.RequestContext(ctx);
    {
      std::lock_guard lock(mu_);
      channel_ = *std::move(channel);
      limit_ = limit.Deadline().value_or(absl::InfiniteFuture());
      has_setup_slot_ = false;
      backoff_reset_ = false;
    }
    end_limit();
    if (follower_.options_.limit == AttemptLimit::kNone) {
      // A channel whose connection failed waits minutes before it tries
      // again; a machine coming back is to be seen at once.
      grpc::experimental::ChannelResetConnectionBackoff(channel_.get());
      StartCall(/*first_message_limit=*/false, /*opened=*/false);
      return;
    }
    AwaitConnection();
  }

  // One look at the channel while the attempt waits for its connection.
  void AwaitConnection() {
    const FollowOptions& options = follower_.options_;
    const absl::Time now = absl::Now();
    if (options.parallel > 0 && !has_setup_slot_) {
      has_setup_slot_ = follower_.TakeSetupSlot();
      if (!has_setup_slot_) {
        if (now >= limit_) {
          Ended(RpcError(grpc::StatusCode::DEADLINE_EXCEEDED, ErrDeadlineExceeded().message()));
        } else {
          WaitThen(std::min(now + kConnectionCheck, limit_), [this] { AwaitConnection(); });
        }
        return;
      }
    }
    if (!backoff_reset_) {
      // gRPC spaces its own reconnection attempts out to two minutes; a new
      // attempt is asked for at once.
      grpc::experimental::ChannelResetConnectionBackoff(channel_.get());
      backoff_reset_ = true;
    }
    const grpc_connectivity_state state = channel_->GetState(/*try_to_connect=*/true);
    const bool first_message_limit = options.limit == AttemptLimit::kFirstMessage;
    const bool usable =
        first_message_limit ? state != GRPC_CHANNEL_TRANSIENT_FAILURE : state == GRPC_CHANNEL_READY;
    // Until the stream has reported anything, a failed connection is said
    // at once: waiting out the timeout for a ready one would only hide why.
    // (A call bounded by its first message starts before the connection and
    // fails with the cause by itself.)
    const bool cause_now = options.limit == AttemptLimit::kConnection &&
                           state == GRPC_CHANNEL_TRANSIENT_FAILURE && !ReportedSinceBack();
    if (!usable && !cause_now && now < limit_) {
      WatchThen(state, std::min(now + kConnectionCheck, limit_), [this] { AwaitConnection(); });
      return;
    }
    if (std::exchange(has_setup_slot_, false)) follower_.ReleaseSetupSlot();
    if (usable || first_message_limit || cause_now) {
      // A channel still failing fails the call at once with its cause.
      StartCall(usable && first_message_limit, state == GRPC_CHANNEL_READY);
    } else {
      Ended(RpcError(grpc::StatusCode::DEADLINE_EXCEEDED, ErrDeadlineExceeded().message()));
    }
  }

  // Whether a failure was reported and no message came since.
  bool ReportedSinceBack() {
    std::lock_guard lock(mu_);
    return lost_;
  }

  // Starts the attempt's call; `opened` when its connection is ready.
  void StartCall(bool first_message_limit, bool opened) {
    if (handlers_.opening) handlers_.opening();
    auto call = std::make_shared<Call>(*this);
    if (std::optional<absl::Time> deadline = follower_.ctx_.Deadline()) {
      call->context.set_deadline(absl::ToChronoTime(*deadline));
    }
    std::shared_ptr<Timer> limit;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      call_ = call;
      opened_ = opened;
      got_message_ = false;
      timed_out_ = false;
      message_error_ = Error();
      follower_.in_flight_.Begin();
      if (first_message_limit) {
        limit = std::make_shared<Timer>([this](bool expired) { FirstMessageLimitEnded(expired); });
        first_message_limit_ = limit;
        follower_.in_flight_.Begin();
      }
    }
    if (limit) limit->Start(limit_);
    call->Start(call, request_);
  }

  void FirstMessageLimitEnded(bool expired) {
    std::shared_ptr<Call> call;
    if (expired) {
      std::lock_guard lock(mu_);
      if (!got_message_ && call_) {
        timed_out_ = true;
        call = call_;
      }
    }
    if (call) call->context.TryCancel();
    follower_.in_flight_.End();
  }

  void Received(Call& call) {
    std::shared_ptr<Timer> limit;
    {
      std::lock_guard lock(mu_);
      if (!std::exchange(got_message_, true)) limit = first_message_limit_;
      opened_ = true;
    }
    if (limit) limit->Cancel();
    Expected<bool> delivered = handlers_.message(call.message, [this] { Answered(); });
    {
      std::lock_guard lock(mu_);
      if (delivered) {
        delivered_ = delivered_ || *delivered;
      } else {
        message_error_ = delivered.error();
      }
    }
    // Outside the lock: gRPC may run the call's next reaction right here.
    if (delivered) {
      call.StartRead(&call.message);
    } else {
      call.context.TryCancel();
    }
  }

  // A message of the stream decoded: the stream is back if it was lost.
  void Answered() {
    {
      std::lock_guard lock(mu_);
      if (!std::exchange(lost_, false)) return;
    }
    if (handlers_.back) handlers_.back();
  }

  void CallDone(const grpc::Status& status) {
    std::shared_ptr<Timer> limit;
    Error err;
    bool stopping;
    {
      std::lock_guard lock(mu_);
      call_.reset();
      limit = std::move(first_message_limit_);
      stopping = stopping_;
      if (message_error_) {
        err = message_error_;
      } else if (timed_out_) {
        err = RpcError(grpc::StatusCode::DEADLINE_EXCEEDED, ErrDeadlineExceeded().message());
      } else {
        err = CallError(follower_.ctx_, status);
      }
    }
    if (limit) limit->Cancel();
    limit.reset();  // before the end is reported (see Timer::Start)
    if (!stopping && !follower_.ctx_.Done()) Ended(err);
    follower_.in_flight_.End();
  }

  // The attempt is over: reports `err` (none: the machine ended the
  // stream) and waits before the next.
  void Ended(Error err) {
    if (!err) err = RpcError(grpc::StatusCode::UNAVAILABLE, follower_.options_.ended_message);
    bool first_loss, delivered, opened;
    {
      std::lock_guard lock(mu_);
      first_loss = !std::exchange(lost_, true);
      delivered = delivered_;
      opened = opened_;
    }
    if (handlers_.failed) handlers_.failed(err);
    if (first_loss) {
      const auto& report =
          !opened && handlers_.unreachable ? handlers_.unreachable : handlers_.lost;
      if (report) report(err);
    }
    const absl::Duration retry = follower_.options_.retry;
    WaitThen(absl::Now() + (retry > absl::ZeroDuration() ? retry : backoff_.Next(delivered)),
             [this] { Attempt(); });
  }

  // Runs `next` at `deadline`, unless the stream stops first; the
  // follower's own deadline cuts the wait short.
  void WaitThen(absl::Time deadline, std::function<void()> next) {
    auto wait = std::make_shared<Timer>([this, next = std::move(next)](bool expired) {
      {
        std::lock_guard lock(mu_);
        wait_.reset();
      }
      if (expired && !follower_.ctx_.Done()) next();
      follower_.in_flight_.End();
    });
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      wait_ = wait;
      follower_.in_flight_.Begin();
    }
    wait->Start(std::min(deadline, follower_.ctx_.Deadline().value_or(absl::InfiniteFuture())));
  }

  // Runs `next` once the channel's state is no longer `state` or at
  // `deadline`, unless the stream stops first.
  void WatchThen(grpc_connectivity_state state, absl::Time deadline, std::function<void()> next) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      follower_.in_flight_.Begin();
    }
    follower_.WatchState(*channel_, state, deadline, [this, next = std::move(next)] {
      bool stopping;
      {
        std::lock_guard lock(mu_);
        stopping = stopping_;
      }
      if (!stopping && !follower_.ctx_.Done()) next();
      follower_.in_flight_.End();
    });
  }

  Follower& follower_;
  const ContextTarget target_;
  const char* const path_;
  const grpc::ByteBuffer request_;
  const RawHandlers handlers_;
  StreamBackoff backoff_;  // used by the one chain of attempts

  // The current attempt's, set before its call or waits start.
  std::shared_ptr<grpc::Channel> channel_;
  absl::Time limit_;
  bool has_setup_slot_ = false;
  bool backoff_reset_ = false;

  std::mutex mu_;
  bool stopping_ = false;                       // guarded by mu_
  bool lost_ = false;                           // guarded by mu_
  bool delivered_ = false;                      // guarded by mu_
  bool opened_ = false;                         // guarded by mu_
  bool got_message_ = false;                    // guarded by mu_
  bool timed_out_ = false;                      // guarded by mu_
  Error message_error_;                         // guarded by mu_
  std::shared_ptr<Timer> wait_;                 // guarded by mu_
  std::shared_ptr<Timer> first_message_limit_;  // guarded by mu_
  std::shared_ptr<Call> call_;                  // guarded by mu_
};

Follower::Follower(const Context& ctx, Fleet& fleet, FollowOptions options)
    : ctx_(ctx),
      fleet_(fleet),
      options_(std::move(options)),
      canceller_(std::make_shared<Canceller>()),
      free_setup_slots_(options_.parallel) {
  canceller_->follower = this;
  on_cancel_ = ctx_.OnCancel([canceller = canceller_] {
    std::lock_guard lock(canceller->mu);
    if (canceller->follower) canceller->follower->Stop();
  });
}

Follower::~Follower() {
  {
    std::lock_guard lock(canceller_->mu);
    canceller_->follower = nullptr;
  }
  ctx_.RemoveCallback(on_cancel_);
  Stop();
  WaitUntilIdle();
  state_watcher_.reset();
}

void Follower::Add(const ContextTarget& target, const char* path, grpc::ByteBuffer request,
                   RawHandlers handlers) {
  Stream* stream;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    streams_.push_back(
        std::make_unique<Stream>(*this, target, path, std::move(request), std::move(handlers)));
    stream = streams_.back().get();
  }
  stream->Start();
}

void Follower::Wait() {
  // Deadlines run no cancellation callbacks, so the end of the context is
  // waited for here.
  (void)ctx_.WaitFor(absl::InfiniteDuration());  // the end is known to have come
  Stop();
  WaitUntilIdle();
}

void Follower::Stop() {
  std::vector<Stream*> streams;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Stopping holds calls and waits for a moment; the follower is not idle
    // until it has let them go (see Timer::Start).
    in_flight_.Begin();
    for (const std::unique_ptr<Stream>& stream : streams_) streams.push_back(stream.get());
  }
  for (Stream* stream : streams) stream->Stop();
  in_flight_.End();
}

void Follower::WaitUntilIdle() { in_flight_.WaitUntilNone(); }

void Follower::WatchState(grpc::Channel& channel, grpc_connectivity_state state,
                          absl::Time deadline, std::function<void()> then) {
  StateWatcher* watcher;
  {
    std::lock_guard lock(mu_);
    if (!state_watcher_) state_watcher_ = std::make_unique<StateWatcher>();
    watcher = state_watcher_.get();
  }
  watcher->Watch(channel, state, deadline, std::move(then));
}

bool Follower::TakeSetupSlot() {
  std::lock_guard lock(mu_);
  if (free_setup_slots_ == 0) return false;
  --free_setup_slots_;
  return true;
}

void Follower::ReleaseSetupSlot() {
  std::lock_guard lock(mu_);
  ++free_setup_slots_;
}

}  // namespace nimb::client
