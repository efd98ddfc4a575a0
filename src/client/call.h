// CallContext runs one gRPC call under a nimb::Context: the call gets the
// context's deadline, cancelling the context cancels the call on the wire,
// and Finish turns the call's grpc::Status into this program's error. A call
// that failed because the context ended reports what the context reports:
// code DeadlineExceeded with "context deadline exceeded", or code Canceled
// with "context canceled".
//
// Unary calls:
//   Expected<GetStatusResponse> response = client::UnaryCall(
//       ctx, *stub, &MachineService::Stub::GetStatus, GetStatusRequest());
// Server-streaming calls keep the CallContext alive while reading:
//   client::CallContext call(ctx);
//   auto reader = stub->Logs(call.get(), request);
//   while (reader->Read(&response)) { ... }
//   Error err = call.Finish(reader->Finish());
//
// Thread-safety: a CallContext belongs to one call and its one caller; the
// context may be cancelled from any thread at any time.
#ifndef NIMB_CLIENT_CALL_H_
#define NIMB_CLIENT_CALL_H_

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <memory>

#include "src/base/context.h"
#include "src/base/error.h"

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

// Makes one unary call `(stub.*method)(client_context, request, &response)`
// under `context`.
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

}  // namespace nimb::client

#endif  // NIMB_CLIENT_CALL_H_
