// A canned machine: a FakeMachine (fake_machine.h) that gives one fixed
// answer per method of the machine's API, for tests of what commands print
// and how they fail. CannedAnswers holds the answers; a test changes the
// few that its case is about and leaves the rest empty.
//
// Thread-safety: as FakeMachine; the answers are copied in when the machine
// is configured.
#ifndef NIMB_TESTING_CANNED_MACHINE_H_
#define NIMB_TESTING_CANNED_MACHINE_H_

#include <grpcpp/security/server_credentials.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "cluster/v1alpha1/cluster.pb.h"
#include "diagnostics/v1alpha1/diagnostics.pb.h"
#include "machine/v1alpha1/machine.pb.h"
#include "src/testing/fake_machine.h"

namespace nimb::testing {

struct CannedAnswers {
  // When not OK, every call ends with it: a unary call sends nothing, the
  // log stream sends `logs` first.
  grpc::Status failure = grpc::Status::OK;
  // How long each call waits before it answers (cut short when the call is
  // cancelled).
  absl::Duration delay = absl::ZeroDuration();
  machine::v1alpha1::GetStatusResponse status = {};
  machine::v1alpha1::GetMetricsResponse metrics = {};
  machine::v1alpha1::GetVersionResponse version = {};
  machine::v1alpha1::GetNetworkStatusResponse network = {};
  machine::v1alpha1::ApplyConfigurationResponse apply = {};
  machine::v1alpha1::ValidateConfigurationResponse validate = {};
  machine::v1alpha1::RebootResponse reboot = {};
  machine::v1alpha1::ShutdownResponse shutdown = {};
  cluster::v1alpha1::GetK3sStatusResponse k3s = {};
  cluster::v1alpha1::GetKubeconfigResponse kubeconfig = {};
  // The Logs stream, which then ends, or with `hold_logs_open` stays open
  // until the call ends.
  std::vector<diagnostics::v1alpha1::LogsResponse> logs = {};
  bool hold_logs_open = false;
};

// Makes `machine` answer each of those methods with `answers`; the others
// stay as they were.
void AnswerWith(FakeMachine& machine, const CannedAnswers& answers);

// A machine listening on `addresses` (as FakeMachine's) that answers with
// `answers`.
std::unique_ptr<FakeMachine> StartCannedMachine(
    const std::vector<std::string>& addresses, std::shared_ptr<grpc::ServerCredentials> credentials,
    const CannedAnswers& answers);

}  // namespace nimb::testing

#endif  // NIMB_TESTING_CANNED_MACHINE_H_
