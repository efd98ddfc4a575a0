#include "src/client/call.h"

#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/sync_stream.h>

#include <mutex>

#include "absl/time/clock.h"
#include "src/base/rpc_status.h"

namespace nimb::client {
namespace {

// gRPC keeps deadlines in whole milliseconds and may end a call a moment
// before this process's clock has reached the deadline itself.
constexpr absl::Duration kDeadlineTolerance = absl::Milliseconds(10);

// gRPC's own message when a call's deadline ends it; its timers may fire a
// little ahead of this process's clock, so the text decides when the clock
// does not yet.
constexpr char kLocalDeadlineMessage[] = "Deadline Exceeded";

// gRPC's status for a unary call whose answer did not decode: it reports
// that case as if no answer had come.
constexpr char kNoUnaryAnswer[] = "No message returned for unary request";

}  // namespace

// Shared with the cancellation callback, which may run on another thread
// while or after the call finishes; `done` keeps it off a finished call.
struct CallContext::Cancellation {
  std::mutex mu;
  grpc::ClientContext client_context;
  bool done = false;  // guarded by mu

  void Cancel() {
    std::lock_guard<std::mutex> lock(mu);
    if (!done) client_context.TryCancel();
  }
};

CallContext::CallContext(const Context& context)
    : context_(context), cancellation_(std::make_shared<Cancellation>()) {
  if (std::optional<absl::Time> deadline = context.Deadline()) {
    cancellation_->client_context.set_deadline(absl::ToChronoTime(*deadline));
  }
  std::weak_ptr<Cancellation> weak = cancellation_;
  callback_id_ = context.OnCancel([weak] {
    if (auto cancellation = weak.lock()) cancellation->Cancel();
  });
}

CallContext::~CallContext() {
  context_.RemoveCallback(callback_id_);
  std::lock_guard<std::mutex> lock(cancellation_->mu);
  cancellation_->done = true;
}

grpc::ClientContext* CallContext::get() { return &cancellation_->client_context; }

Error CallContext::Finish(const grpc::Status& status) const { return CallError(context_, status); }

bool ConnectionUp(grpc::Channel& channel) {
  return channel.GetState(/*try_to_connect=*/false) == GRPC_CHANNEL_READY;
}

Error CallError(const Context& context, const grpc::Status& status) {
  if (status.ok()) return Error();
  const int code = status.error_code();
  if (code == grpc::StatusCode::DEADLINE_EXCEEDED) {
    std::optional<absl::Time> deadline = context.Deadline();
    if (deadline && (absl::Now() + kDeadlineTolerance >= *deadline ||
                     status.error_message() == kLocalDeadlineMessage)) {
      return RpcError(code, ErrDeadlineExceeded().message());
    }
  }
  if (code == grpc::StatusCode::CANCELLED) {
    Error ended = context.Err();
    if (ended.Is(ErrDeadlineExceeded())) {
      return RpcError(grpc::StatusCode::DEADLINE_EXCEEDED, ended.message());
    }
    if (ended) return RpcError(code, ErrCanceled().message());
  }
  if (code == grpc::StatusCode::UNIMPLEMENTED && status.error_message() == kNoUnaryAnswer) {
    return RpcError(grpc::StatusCode::INTERNAL, kDecodeFailure);
  }
  return RpcError(code, status.error_message());
}

Error ReadRawStream(const Context& context, const std::shared_ptr<grpc::Channel>& channel,
                    const std::string& method, const google::protobuf::Message& request,
                    const std::function<Error(grpc::ByteBuffer&)>& on_message) {
  const grpc::internal::RpcMethod rpc(method.c_str(), grpc::internal::RpcMethod::SERVER_STREAMING,
                                      channel);
  CallContext call(context);
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(channel.get(), rpc, call.get(),
                                                                    request));
  grpc::ByteBuffer message;
  while (reader->Read(&message)) {
    if (Error err = on_message(message)) {
      call.get()->TryCancel();
      reader->Finish();
      return err;
    }
  }
  return call.Finish(reader->Finish());
}

}  // namespace nimb::client
