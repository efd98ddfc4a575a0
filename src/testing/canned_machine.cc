/*
 * Turns a set of canned answers into replies on a FakeMachine. One lambda puts the shared failure
 * and delay on the single-message replies; the Logs reply is built apart because it carries any
 * number of messages and may stay open. StartCannedMachine creates the machine and then configures
 * it.
 */
#include "src/testing/canned_machine.h"

#include <utility>

namespace nimb::testing {

void AnswerWith(FakeMachine& machine, const CannedAnswers& answers) {
  auto answer = [&answers](const google::protobuf::Message& response) {
    Reply reply = Reply::Of(response);
    reply.status = answers.failure;
    reply.delay = answers.delay;
    return reply;
  };
  Reply logs{
      .status = answers.failure, .delay = answers.delay, .hold_open = answers.hold_logs_open};
  for (const diagnostics::v1alpha1::LogsResponse& message : answers.logs) {
    logs.messages.push_back(message.SerializeAsString());
  }
  machine.On("GetStatus", answer(answers.status))
      .On("GetMetrics", answer(answers.metrics))
      .On("GetVersion", answer(answers.version))
      .On("GetNetworkStatus", answer(answers.network))
      .On("ApplyConfiguration", answer(answers.apply))
      .On("ValidateConfiguration", answer(answers.validate))
      .On("Reboot", answer(answers.reboot))
      .On("Shutdown", answer(answers.shutdown))
      .On("GetK3sStatus", answer(answers.k3s))
      .On("GetKubeconfig", answer(answers.kubeconfig))
      .On("Logs", std::move(logs));
}

std::unique_ptr<FakeMachine> StartCannedMachine(
    const std::vector<std::string>& addresses, std::shared_ptr<grpc::ServerCredentials> credentials,
    const CannedAnswers& answers) {
  // The server listens as soon as it is constructed, so a call that arrived before the next line
  // would find no method configured.
  auto machine = std::make_unique<FakeMachine>(addresses, std::move(credentials));
  AnswerWith(*machine, answers);
  return machine;
}

}  // namespace nimb::testing
