#include "src/output/failures.h"

#include <grpcpp/support/status.h>

namespace nimb::output {

RpcStatus FailureStatus(const Error& err) {
  if (err.Is(ErrDeadlineExceeded())) return {grpc::StatusCode::DEADLINE_EXCEEDED, err.message()};
  if (err.Is(ErrCanceled())) return {grpc::StatusCode::CANCELLED, err.message()};
  if (const RpcStatus* own = err.Payload<RpcStatus>()) return *own;
  if (const RpcStatus* wrapped = err.As<RpcStatus>()) return {wrapped->code, err.message()};
  return {grpc::StatusCode::UNKNOWN, err.message()};
}

std::string FailureText(const Error& err) {
  RpcStatus status = FailureStatus(err);
  return CodeName(status.code) + ": " + PrintableCell(status.message);
}

}  // namespace nimb::output
