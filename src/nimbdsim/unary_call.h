// AnswerUnary serves one unary call of the callback API under the call
// policy: after the policy's delay (on a timer, so that hundreds of delayed
// calls hold no thread), it answers with the injected failure of the
// method, if any, or with what `answer` returns; a call cancelled while it
// waits ends as CANCELLED without doing its work.
//
// Thread-safety: `answer` runs once, on a gRPC thread.
#ifndef NIMB_NIMBDSIM_UNARY_CALL_H_
#define NIMB_NIMBDSIM_UNARY_CALL_H_

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include <functional>
#include <string_view>

#include "src/nimbdsim/call_policy.h"

namespace nimb::nimbdsim {

grpc::ServerUnaryReactor* AnswerUnary(grpc::CallbackServerContext* context, std::string_view method,
                                      const CallPolicy& policy,
                                      std::function<grpc::Status()> answer);

}  // namespace nimb::nimbdsim

#endif  // NIMB_NIMBDSIM_UNARY_CALL_H_
