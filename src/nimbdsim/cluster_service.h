// ClusterServiceImpl serves cluster.v1alpha1.ClusterService for the
// simulated k3s server: its status from the machine configuration and a
// temporary kubeconfig.
//
// Thread-safety: operations run concurrently on gRPC threads.
#ifndef NIMB_NIMBDSIM_CLUSTER_SERVICE_H_
#define NIMB_NIMBDSIM_CLUSTER_SERVICE_H_

#include "cluster/v1alpha1/cluster.grpc.pb.h"
#include "src/nimbdsim/service_environment.h"

namespace nimb::nimbdsim {

class ClusterServiceImpl final : public ::cluster::v1alpha1::ClusterService::CallbackService {
 public:
  explicit ClusterServiceImpl(const ServiceEnvironment& env) : env_(env) {}

  grpc::ServerUnaryReactor* GetK3sStatus(
      grpc::CallbackServerContext* context, const ::cluster::v1alpha1::GetK3sStatusRequest* request,
      ::cluster::v1alpha1::GetK3sStatusResponse* response) override;
  grpc::ServerUnaryReactor* GetKubeconfig(
      grpc::CallbackServerContext* context,
      const ::cluster::v1alpha1::GetKubeconfigRequest* request,
      ::cluster::v1alpha1::GetKubeconfigResponse* response) override;

 private:
  const ServiceEnvironment& env_;
};

}  // namespace nimb::nimbdsim

#endif  // NIMB_NIMBDSIM_CLUSTER_SERVICE_H_
