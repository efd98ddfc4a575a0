// CallBurst is the engine's completion front: unary calls on targets of a
// fleet, added by one thread, made on gRPC's completion-queue API with at
// most `limit` in flight, and completed on that same thread while it runs
// the burst, which hands each answer, or why there is none, to the call's
// handler there. No thread exists for the calls: a burst over a thousand
// machines costs the calling thread's time and gRPC's own.
//
// Each call goes through the engine's sequence (Open): the burst's context
// checked, the target's channel, and a request context with the
// fleet's request timeout from the call's start, which ends the call at its
// deadline and cancels it when the burst's context is cancelled. Channels
// stay with the fleet: a burst serves the long-lived views, which ask the
// same machines again.
//
//   client::CallBurst burst(ctx, fleet, parallel);
//   for (const ContextTarget& target : targets) {
//     burst.Add(target, methods::kGetMetrics, GetMetricsRequest(),
//               [](Expected<GetMetricsResponse> metrics) { ... });
//   }
//   burst.Run();  // returns when every call added has been handled
//
// Thread-safety: a CallBurst belongs to one thread; its handlers run on it,
// inside Run, and may Add further calls to the same burst.
#ifndef NIMB_CLIENT_CALL_BURST_H_
#define NIMB_CLIENT_CALL_BURST_H_

#include <grpcpp/channel.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/async_unary_call.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/client/call.h"
#include "src/client/engine.h"
#include "src/client/fleet.h"
#include "src/client/methods.h"

namespace nimb::client {

class CallBurst {
 public:
  // Calls on targets of `fleet`, which outlives the burst, under `ctx`; at
  // most `limit` in flight, every one when `limit` is not positive.
  CallBurst(const Context& ctx, Fleet& fleet, int limit);
  // Shuts the queue down; Run has handled every call by then.
  ~CallBurst();
  CallBurst(const CallBurst&) = delete;
  CallBurst& operator=(const CallBurst&) = delete;

  // Queues `method` with `request` on `target`; `done` runs inside Run.
  template <class Request, class Response>
  void Add(const ContextTarget& target, UnaryMethod<Request, Response> method, Request request,
           std::type_identity_t<std::function<void(Expected<Response>)>> done) {
    waiting_.push_back(std::make_unique<TypedCall<Request, Response>>(
        RouteOf(fleet_, target), method, std::move(request), std::move(done)));
  }

  // Starts the queued calls, at most `limit` in flight, and handles each
  // as it completes, until none is queued or in flight.
  void Run();

 private:
  // One queued call; Start makes it, or reports at once why it is not made.
  class Call {
   public:
    virtual ~Call() = default;
    // True when the call went out; its completion then comes to `queue`
    // with this call as its tag.
    virtual bool Start(const Context& ctx, grpc::CompletionQueue& queue) = 0;
    // Hands the completed call's answer or error to its handler.
    virtual void Complete() = 0;
  };

  template <class Request, class Response>
  class TypedCall : public Call {
   public:
    TypedCall(Route route, UnaryMethod<Request, Response> method, Request request,
              std::function<void(Expected<Response>)> done)
        : route_(std::move(route)),
          method_(method.path, grpc::internal::RpcMethod::NORMAL_RPC),
          request_(std::move(request)),
          done_(std::move(done)) {}

    bool Start(const Context& ctx, grpc::CompletionQueue& queue) override {
      // Once the burst's context has ended, no call takes a connection.
      Expected<OpenCall> open = ctx.Done() ? Unexpected(ctx.Err()) : Open(ctx, route_);
      if (!open) {
        done_(Unexpected(open.error()));
        return false;
      }
      open_ = *std::move(open);
      call_ = std::make_unique<CallContext>(open_->request);
      auto* reader = grpc::internal::ClientAsyncResponseReaderHelper::Create<Response>(
          open_->channel.get(), &queue, method_, call_->get(), request_);
      reader->StartCall();
      reader->Finish(&response_, &status_, this);
      return true;
    }

    void Complete() override {
      Error err = call_->Finish(status_);
      call_.reset();
      open_->end();
      if (err) {
        done_(Unexpected(err));
      } else {
        done_(std::move(response_));
      }
    }

   private:
    const Route route_;
    const grpc::internal::RpcMethod method_;
    const Request request_;
    const std::function<void(Expected<Response>)> done_;
    std::optional<OpenCall> open_;  // the channel and request context, kept until the call is over
    std::unique_ptr<CallContext> call_;
    Response response_;
    grpc::Status status_;
  };

  const Context ctx_;
  Fleet& fleet_;
  const size_t limit_;  // zero: no bound
  grpc::CompletionQueue queue_;
  std::deque<std::unique_ptr<Call>> waiting_;
};

}  // namespace nimb::client

#endif  // NIMB_CLIENT_CALL_BURST_H_
