// MachineServiceImpl serves machine.v1alpha1.MachineService: version,
// status, network state, metrics, configuration read-back, validation and
// application, reboot and shutdown. Unary operations use the callback API
// (so that delayed answers hold no thread); WatchStatus runs on a
// synchronous handler thread for as long as its client watches.
//
// Thread-safety: operations run concurrently on gRPC threads.
#ifndef NIMB_NIMBDSIM_MACHINE_SERVICE_H_
#define NIMB_NIMBDSIM_MACHINE_SERVICE_H_

#include "machine/v1alpha1/machine.grpc.pb.h"
#include "src/nimbdsim/service_environment.h"

namespace nimb::nimbdsim {

namespace mv = ::machine::v1alpha1;

// Every operation on the callback API except WatchStatus.
using MachineServiceBase = mv::MachineService::WithCallbackMethod_GetVersion<
    mv::MachineService::WithCallbackMethod_GetStatus<
        mv::MachineService::WithCallbackMethod_GetNetworkStatus<
            mv::MachineService::WithCallbackMethod_GetMetrics<
                mv::MachineService::WithCallbackMethod_GetConfiguration<
                    mv::MachineService::WithCallbackMethod_ValidateConfiguration<
                        mv::MachineService::WithCallbackMethod_ApplyConfiguration<
                            mv::MachineService::WithCallbackMethod_Reboot<
                                mv::MachineService::WithCallbackMethod_Shutdown<
                                    mv::MachineService::Service>>>>>>>>>;

class MachineServiceImpl final : public MachineServiceBase {
 public:
  explicit MachineServiceImpl(const ServiceEnvironment& env) : env_(env) {}

  grpc::ServerUnaryReactor* GetVersion(grpc::CallbackServerContext* context,
                                       const mv::GetVersionRequest* request,
                                       mv::GetVersionResponse* response) override;
  grpc::ServerUnaryReactor* GetStatus(grpc::CallbackServerContext* context,
                                      const mv::GetStatusRequest* request,
                                      mv::GetStatusResponse* response) override;
  grpc::Status WatchStatus(grpc::ServerContext* context, const mv::WatchStatusRequest* request,
                           grpc::ServerWriter<mv::WatchStatusResponse>* writer) override;
  grpc::ServerUnaryReactor* GetNetworkStatus(grpc::CallbackServerContext* context,
                                             const mv::GetNetworkStatusRequest* request,
                                             mv::GetNetworkStatusResponse* response) override;
  grpc::ServerUnaryReactor* GetMetrics(grpc::CallbackServerContext* context,
                                       const mv::GetMetricsRequest* request,
                                       mv::GetMetricsResponse* response) override;
  grpc::ServerUnaryReactor* GetConfiguration(grpc::CallbackServerContext* context,
                                             const mv::GetConfigurationRequest* request,
                                             mv::GetConfigurationResponse* response) override;
  grpc::ServerUnaryReactor* ValidateConfiguration(
      grpc::CallbackServerContext* context, const mv::ValidateConfigurationRequest* request,
      mv::ValidateConfigurationResponse* response) override;
  grpc::ServerUnaryReactor* ApplyConfiguration(grpc::CallbackServerContext* context,
                                               const mv::ApplyConfigurationRequest* request,
                                               mv::ApplyConfigurationResponse* response) override;
  grpc::ServerUnaryReactor* Reboot(grpc::CallbackServerContext* context,
                                   const mv::RebootRequest* request,
                                   mv::RebootResponse* response) override;
  grpc::ServerUnaryReactor* Shutdown(grpc::CallbackServerContext* context,
                                     const mv::ShutdownRequest* request,
                                     mv::ShutdownResponse* response) override;

 private:
  // The machine's status with the host's resource conditions added.
  mv::MachineStatus CurrentStatus() const;

  const ServiceEnvironment& env_;
};

}  // namespace nimb::nimbdsim

#endif  // NIMB_NIMBDSIM_MACHINE_SERVICE_H_
