// Follower keeps server streams open on targets of a fleet for as long as
// its context lives: a machine's status, its log. Each followed stream is
// opened, read message by message, and reopened after it fails or the
// machine ends it, with StreamBackoff between attempts (or a fixed wait).
// Every attempt first waits for its connection, bounded by the fleet's
// request timeout, and at most `parallel` streams wait for a connection at
// once, so that a large fleet does not set up every connection together.
//
// The streams run on gRPC's callback API: a message is handed to its
// handler on the thread that received it, and waits between attempts are
// gRPC alarms. One thread of the follower watches the connections being
// set up. No thread exists per stream, so following a thousand machines
// costs about the threads of following ten.
//
//   client::Follower follower(ctx, fleet, {.ended_message = "the machine ended the status
//   stream"}); for (const ContextTarget& target : fleet.Targets()) {
//     follower.Follow(target, methods::kWatchStatus, WatchStatusRequest(),
//                     {.message = [](const WatchStatusResponse& r) { ...; return true; }});
//   }
//   follower.Wait();  // until ctx ends
//
// Thread-safety: Follow, Wait and the destructor belong to the owner's
// thread. The handlers of one stream are never called at once, but the
// handlers of different streams are, from gRPC's threads; a handler may
// cancel the follower's context.
#ifndef NIMB_CLIENT_FOLLOWER_H_
#define NIMB_CLIENT_FOLLOWER_H_

#include <grpc/impl/codegen/connectivity_state.h>
#include <grpcpp/channel.h>
#include <grpcpp/impl/serialization_traits.h>
#include <grpcpp/support/byte_buffer.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/in_flight.h"
#include "src/base/rpc_status.h"
#include "src/client/call.h"
#include "src/client/fleet.h"
#include "src/client/methods.h"

namespace nimb::client {

// What the request timeout bounds in each attempt.
enum class AttemptLimit {
  // The wait for the stream's first message. The call starts once the
  // channel is not failing; a connection still failing when the timeout
  // ends fails the call at once with its cause. For streams that answer
  // at once, such as a machine's status.
  kFirstMessage,
  // The wait for a ready connection, which fails as DeadlineExceeded
  // "context deadline exceeded"; the stream itself is then unbounded. For
  // streams that may stay quiet, such as a followed log. A stream whose
  // first connection fails fails its first attempt at once with the cause.
  kConnection,
  // Nothing: the call starts at once and only the follower's context
  // bounds it.
  kNone,
};

struct FollowOptions {
  AttemptLimit limit = AttemptLimit::kFirstMessage;
  // At most this many streams waiting for their connection at once; zero
  // sets no bound.
  int parallel = 0;
  // The failure, with code Unavailable, that a stream the machine ended
  // counts as.
  std::string ended_message;
  // A fixed wait between attempts in place of StreamBackoff's; zero keeps
  // StreamBackoff.
  absl::Duration retry = absl::ZeroDuration();
};

// What a followed stream reports. Only `message` is required.
template <class Response>
struct StreamHandlers {
  // Each message, in order; true when it delivered something, which
  // starts the back-off anew.
  std::function<bool(const Response&)> message;
  // Each attempt that failed or that the machine ended, with why.
  std::function<void(const Error&)> failed = nullptr;
  // The first failed attempt since the start or since the stream was back.
  std::function<void(const Error&)> lost = nullptr;
  // In place of `lost` when that attempt's stream never opened: its call
  // did not start on a ready connection, and no message came. When unset,
  // `lost` reports these attempts too.
  std::function<void(const Error&)> unreachable = nullptr;
  // The first message after a loss.
  std::function<void()> back = nullptr;
  // Each attempt, just before its call starts.
  std::function<void()> opening = nullptr;
};

class Follower {
 public:
  // Streams on targets of `fleet`, which outlives the follower, until
  // `ctx` ends (its deadline included).
  Follower(const Context& ctx, Fleet& fleet, FollowOptions options);
  // Stops every stream and waits until none has a call or wait left.
  ~Follower();
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // Starts following `method` with `request` on `target`.
  template <class Request, class Response>
  void Follow(const ContextTarget& target, ServerStreamMethod<Request, Response> method,
              const Request& request, StreamHandlers<Response> handlers) {
    RawHandlers raw{
        .message = [message = std::move(handlers.message)](
                       grpc::ByteBuffer& bytes,
                       const std::function<void()>& decoded) -> Expected<bool> {
          Response response;
          if (!grpc::SerializationTraits<Response>::Deserialize(&bytes, &response).ok()) {
            return Unexpected(RpcError(grpc::StatusCode::INTERNAL, kDecodeFailure));
          }
          decoded();
          return message(response);
        },
        .failed = std::move(handlers.failed),
        .lost = std::move(handlers.lost),
        .unreachable = std::move(handlers.unreachable),
        .back = std::move(handlers.back),
        .opening = std::move(handlers.opening)};
    grpc::ByteBuffer bytes;
    bool own_buffer = false;
    // Serialising a valid message fails only without memory.
    (void)grpc::SerializationTraits<Request>::Serialize(request, &bytes, &own_buffer);
    Add(target, method.path, std::move(bytes), std::move(raw));
  }

  // Blocks until the context ends and every stream has stopped.
  void Wait();

 private:
  struct RawHandlers {
    // Decodes the message, calls `decoded`, then the typed handler.
    std::function<Expected<bool>(grpc::ByteBuffer&, const std::function<void()>& decoded)> message;
    std::function<void(const Error&)> failed;
    std::function<void(const Error&)> lost;
    std::function<void(const Error&)> unreachable;
    std::function<void()> back;
    std::function<void()> opening;
  };
  class Stream;
  class StateWatcher;
  struct Canceller;

  void Add(const ContextTarget& target, const char* path, grpc::ByteBuffer request,
           RawHandlers handlers);
  void Stop();
  void WaitUntilIdle();
  // Runs `then` on the follower's one watching thread once `channel`'s
  // state is no longer `state`, or at `deadline`.
  void WatchState(grpc::Channel& channel, grpc_connectivity_state state, absl::Time deadline,
                  std::function<void()> then);
  // One of the `parallel` places for waiting on a connection.
  bool TakeSetupSlot();
  void ReleaseSetupSlot();

  const Context ctx_;
  Fleet& fleet_;
  const FollowOptions options_;
  std::shared_ptr<Canceller> canceller_;
  Context::CallbackId on_cancel_;
  std::mutex mu_;
  InFlight in_flight_;                            // the streams' calls and waits
  std::vector<std::unique_ptr<Stream>> streams_;  // guarded by mu_
  bool stopping_ = false;                         // guarded by mu_
  int free_setup_slots_;                          // guarded by mu_
  std::unique_ptr<StateWatcher> state_watcher_;   // guarded by mu_; made on first use
};

}  // namespace nimb::client

#endif  // NIMB_CLIENT_FOLLOWER_H_
