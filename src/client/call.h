// CallContext runs one gRPC call under a nimb::Context: the call gets the
// context's deadline, cancelling the context cancels the call on the wire,
// and Finish turns the call's grpc::Status into this program's error. A call
// that failed because the context ended reports what the context reports:
// code DeadlineExceeded with "context deadline exceeded", or code Canceled
// with "context canceled".
//
//   Expected<GetStatusResponse> response = client::UnaryCall(
//       ctx, *channel, client::methods::kGetStatus, GetStatusRequest());
// Long-lived server streams are followed with Follower (follower.h).
//
// Thread-safety: a CallContext belongs to one call and its one caller; the
// context may be cancelled from any thread at any time.
#ifndef NIMB_CLIENT_CALL_H_
#define NIMB_CLIENT_CALL_H_

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <memory>
#include <string>

#include "google/protobuf/message.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/rpc_status.h"
#include "src/client/methods.h"

namespace nimb::client {

// What a call reports, with code Internal, when the machine's answer does
// not decode.
inline constexpr char kDecodeFailure[] = "failed to decode the received message";

class CallContext {
 public:
  explicit CallContext(const Context& context);
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;
  ~CallContext();

  // The grpc::ClientContext to pass to the stub; valid while this object is.
  grpc::ClientContext* get();

  // No error for an OK status; otherwise the status as an RpcError, worded
  // as the context's own error when the context's end caused the failure,
  // and as kDecodeFailure when a unary answer did not decode.
  Error Finish(const grpc::Status& status) const;

 private:
  struct Cancellation;

  Context context_;
  std::shared_ptr<Cancellation> cancellation_;
  Context::CallbackId callback_id_;
};

// Whether `channel`'s connection is up at this moment, without asking it
// to connect: a stream started on it is then open on the wire.
bool ConnectionUp(grpc::Channel& channel);

// What a call under `context` that ended with `status` reports, as
// CallContext::Finish describes.
Error CallError(const Context& context, const grpc::Status& status);

// Makes one unary call of `method` on `channel` under `context`, blocking
// the calling thread on gRPC's synchronous API: for one call at a time the
// cheapest of gRPC's client APIs here (docs/architecture.md has the
// figures).
template <class Request, class Response>
Expected<Response> UnaryCall(const Context& context, grpc::Channel& channel,
                             UnaryMethod<Request, Response> method, const Request& request) {
  CallContext call(context);
  const grpc::internal::RpcMethod rpc(method.path, grpc::internal::RpcMethod::NORMAL_RPC);
  Response response;
  if (Error err = call.Finish(
          grpc::internal::BlockingUnaryCall(&channel, rpc, call.get(), request, &response))) {
    return Unexpected(err);
  }
  return response;
}

// Makes one unary call `(stub.*method)(client_context, request, &response)`
// under `context`: the form for a caller that holds a generated stub (the
// tests, whose fake machines are reached that way); nimbctl names its RPCs
// by method constant.
template <class Stub, class Request, class Response>
Expected<Response> UnaryCall(const Context& context, Stub& stub,
                             grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&,
                                                          Response*),
                             const Request& request) {
  CallContext call(context);
  Response response;
  if (Error err = call.Finish((stub.*method)(call.get(), request, &response))) {
    return Unexpected(err);
  }
  return response;
}

// Reads one server-streaming call of `method` (the full method path) on
// `channel` with `request`, under `context`, handing each message's bytes to
// `on_message`. An error from `on_message` cancels the call and is returned;
// otherwise the result is the call's end as CallContext::Finish reports it,
// with no error at the server's normal end.
Error ReadRawStream(const Context& context, const std::shared_ptr<grpc::Channel>& channel,
                    const std::string& method, const google::protobuf::Message& request,
                    const std::function<Error(grpc::ByteBuffer&)>& on_message);

// ReadRawStream with each message decoded into `Response`. gRPC's typed
// reader ends a stream at a message it cannot decode exactly as at the
// stream's normal end, which would pass a garbled stream off as complete;
// here such a message ends the call with code Internal and kDecodeFailure.
template <class Response, class OnMessage>
Error ReadStream(const Context& context, const std::shared_ptr<grpc::Channel>& channel,
                 const std::string& method, const google::protobuf::Message& request,
                 OnMessage on_message) {
  Response response;
  return ReadRawStream(context, channel, method, request, [&](grpc::ByteBuffer& message) {
    if (!grpc::SerializationTraits<Response>::Deserialize(&message, &response).ok()) {
      return RpcError(grpc::StatusCode::INTERNAL, kDecodeFailure);
    }
    return on_message(response);
  });
}

// ReadStream of `method`, with its request and response types.
template <class Request, class Response, class OnMessage>
Error ReadStream(const Context& context, const std::shared_ptr<grpc::Channel>& channel,
                 ServerStreamMethod<Request, Response> method, const Request& request,
                 OnMessage on_message) {
  return ReadStream<Response>(context, channel, method.path, request, std::move(on_message));
}

}  // namespace nimb::client

#endif  // NIMB_CLIENT_CALL_H_
