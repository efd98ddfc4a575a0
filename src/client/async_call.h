// StartUnaryCall makes one unary call on gRPC's callback API: it returns at
// once, and the answer, or why there is none, goes to a callback on the
// thread that received it. The call has the context's deadline, and
// cancelling the context cancels it; errors read as CallContext::Finish
// words them.
//
//   client::StartUnaryCall(request, channel, client::methods::kGetMetrics,
//                          GetMetricsRequest(),
//                          [](Expected<GetMetricsResponse> metrics) { ... });
//
// Thread-safety: `done` runs once, on a gRPC thread or, when the call ends
// before it starts, on the caller's.
#ifndef NIMB_CLIENT_ASYNC_CALL_H_
#define NIMB_CLIENT_ASYNC_CALL_H_

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/client_callback.h>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/client/call.h"
#include "src/client/methods.h"

namespace nimb::client {

// The caller keeps `channel` alive until `done` has run: a channel must not
// go away on the thread of one of its own callbacks.
template <class Request, class Response>
void StartUnaryCall(const Context& context, grpc::Channel& channel,
                    UnaryMethod<Request, Response> method, const Request& request,
                    std::type_identity_t<std::function<void(Expected<Response>)>> done) {
  // Lives until the call is over and the context no longer refers to it.
  struct State {
    grpc::ClientContext client_context;
    Request request;
    Response response;
  };
  auto state = std::make_shared<State>();
  state->request = request;
  if (std::optional<absl::Time> deadline = context.Deadline()) {
    state->client_context.set_deadline(absl::ToChronoTime(*deadline));
  }
  const Context::CallbackId cancellation =
      context.OnCancel([state] { state->client_context.TryCancel(); });
  const grpc::internal::RpcMethod rpc(method.path, grpc::internal::RpcMethod::NORMAL_RPC);
  grpc::internal::CallbackUnaryCall(
      &channel, rpc, &state->client_context, &state->request, &state->response,
      [state, context, cancellation, done = std::move(done)](grpc::Status status) {
        context.RemoveCallback(cancellation);
        if (Error err = CallError(context, status)) {
          done(Unexpected(err));
        } else {
          done(std::move(state->response));
        }
      });
}

}  // namespace nimb::client

#endif  // NIMB_CLIENT_ASYNC_CALL_H_
