/*
 * Answers the two k3s calls by handing AnswerUnary a lambda that fills the response and returns
 * the status. The call policy goes along with each, and the machine's state is read when the
 * lambda runs, not when the call arrives.
 */
#include "src/nimbdsim/cluster_service.h"

#include "absl/time/clock.h"
#include "src/nimbdsim/kubeconfig.h"
#include "src/nimbdsim/unary_call.h"

namespace nimb::nimbdsim {

namespace cv = ::cluster::v1alpha1;

grpc::ServerUnaryReactor* ClusterServiceImpl::GetK3sStatus(grpc::CallbackServerContext* context,
                                                           const cv::GetK3sStatusRequest*,
                                                           cv::GetK3sStatusResponse* response) {
  // The lambda can hold the bare response pointer because gRPC keeps the message alive until the
  // reactor finishes.
  return AnswerUnary(context, "GetK3sStatus", env_.policy, [this, response] {
    *response->mutable_status() = env_.machine.K3sStatus(absl::Now());
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* ClusterServiceImpl::GetKubeconfig(grpc::CallbackServerContext* context,
                                                            const cv::GetKubeconfigRequest*,
                                                            cv::GetKubeconfigResponse* response) {
  return AnswerUnary(context, "GetKubeconfig", env_.policy, [this, response] {
    // Clients are not authenticated in maintenance mode; an admin
    // certificate from the CA must not go to anyone who can connect.
    if (env_.machine.maintenance()) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                          "kubeconfig is not available in maintenance mode");
    }
    // One local copy serves both the enabled check and the build, so the two cannot see different
    // configurations.
    machineconfig::MachineConfig config = env_.machine.Config();
    if (!config.k3s.enabled) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "k3s is not enabled");
    }
    Expected<std::string> kubeconfig = BuildKubeconfig(config, absl::Now());
    // A failed build is Internal, unlike the refusals above, which depend on the machine's mode or
    // configuration.
    if (!kubeconfig) return grpc::Status(grpc::StatusCode::INTERNAL, kubeconfig.error().message());
    response->set_kubeconfig(std::move(*kubeconfig));
    return grpc::Status::OK;
  });
}

}  // namespace nimb::nimbdsim
