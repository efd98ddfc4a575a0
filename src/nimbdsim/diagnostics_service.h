// DiagnosticsServiceImpl serves diagnostics.v1alpha1.DiagnosticsService:
// the daemon's own log, the simulated k3s log and the kernel log, each as
// its last lines and, when asked, followed until the client cancels. A
// stream runs on a synchronous handler thread for its whole life.
//
// Thread-safety: streams run concurrently, each on its own thread.
#ifndef NIMB_NIMBDSIM_DIAGNOSTICS_SERVICE_H_
#define NIMB_NIMBDSIM_DIAGNOSTICS_SERVICE_H_

#include "diagnostics/v1alpha1/diagnostics.grpc.pb.h"
#include "src/nimbdsim/service_environment.h"

namespace nimb::nimbdsim {

class DiagnosticsServiceImpl final : public ::diagnostics::v1alpha1::DiagnosticsService::Service {
 public:
  explicit DiagnosticsServiceImpl(const ServiceEnvironment& env) : env_(env) {}

  grpc::Status Logs(grpc::ServerContext* context,
                    const ::diagnostics::v1alpha1::LogsRequest* request,
                    grpc::ServerWriter<::diagnostics::v1alpha1::LogsResponse>* writer) override;

 private:
  grpc::Status Stream(grpc::ServerContext& context,
                      const ::diagnostics::v1alpha1::LogsRequest& request,
                      grpc::ServerWriter<::diagnostics::v1alpha1::LogsResponse>& writer);

  const ServiceEnvironment& env_;
};

}  // namespace nimb::nimbdsim

#endif  // NIMB_NIMBDSIM_DIAGNOSTICS_SERVICE_H_
