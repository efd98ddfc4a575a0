/*
 * Runs one unary call as a reactor that owns itself: AnswerUnary allocates it, the constructor
 * either answers at once or sets the alarm, and OnDone deletes it. Each path to an answer goes
 * through End, which logs the outcome and finishes the call.
 */
#include "src/nimbdsim/unary_call.h"

#include <grpcpp/alarm.h>

#include <string>
#include <utility>

#include "absl/time/time.h"
#include "src/nimbdsim/caller.h"

namespace nimb::nimbdsim {
namespace {

class UnaryCall final : public grpc::ServerUnaryReactor {
 public:
  UnaryCall(grpc::CallbackServerContext* context, std::string_view method, const CallPolicy& policy,
            std::function<grpc::Status()> answer)
      : method_(method), peer_(Caller(*context)), policy_(policy), answer_(std::move(answer)) {
    // With no delay the call is finished inside the constructor, before gRPC has been handed the
    // reactor; the library holds the result until then.
    if (policy.latency() <= absl::ZeroDuration()) {
      Complete();
      return;
    }
    delayed_ = true;
    // The alarm always calls back exactly once, also when cancelled, and
    // the call is finished only there, so this object outlives the alarm.
    SetDelay(alarm_, policy.latency(), [this](bool fired) {
      if (fired) {
        Complete();
      } else {
        End(grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled"));
      }
    });
  }

  void OnCancel() override {
    if (delayed_) alarm_.Cancel();
  }
  void OnDone() override { delete this; }

 private:
  void Complete() {
    std::optional<grpc::Status> failure = policy_.InjectedFailure(method_);
    // An injected failure replaces the work: answer_ is not run at all.
    End(failure ? *failure : answer_());
  }
  void End(grpc::Status status) {
    // Logging comes first because Finish can lead to OnDone, which deletes this object and the
    // members used here.
    policy_.LogOutcome(method_, peer_, status);
    Finish(std::move(status));
  }

  const std::string method_;
  const std::string peer_;
  // Held by reference, so the policy must outlive the call, while the method name is copied.
  const CallPolicy& policy_;
  const std::function<grpc::Status()> answer_;
  bool delayed_ = false;
  grpc::Alarm alarm_;
};

}  // namespace

grpc::ServerUnaryReactor* AnswerUnary(grpc::CallbackServerContext* context, std::string_view method,
                                      const CallPolicy& policy,
                                      std::function<grpc::Status()> answer) {
  return new UnaryCall(context, method, policy, std::move(answer));
}

}  // namespace nimb::nimbdsim
