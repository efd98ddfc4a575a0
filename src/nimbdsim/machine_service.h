// MachineServiceImpl serves machine.v1alpha1.MachineService: version,
// status, network state, metrics, configuration read-back, validation and
// application, reboot and shutdown, all on the callback API: a delayed
// answer holds no thread, nor does a watch between changes (its updates
// come from the service's StatusFeed).
//
// Thread-safety: operations run concurrently on gRPC threads.
#ifndef NIMB_NIMBDSIM_MACHINE_SERVICE_H_
#define NIMB_NIMBDSIM_MACHINE_SERVICE_H_

#include "machine/v1alpha1/machine.grpc.pb.h"
#include "src/nimbdsim/service_environment.h"
#include "src/nimbdsim/status_feed.h"

namespace nimb::nimbdsim {

namespace mv = ::machine::v1alpha1;

using MachineServiceBase = mv::MachineService::CallbackService;

// Binds the generated callback service to the daemon's shared environment and adds a status feed
// for watches. Each method returns a reactor that gRPC drives, so the work may finish after the
// method has returned. Both the environment and this object must therefore outlive the calls in
// progress. The feed calls back into CurrentStatus, which reads the environment.
class MachineServiceImpl final : public MachineServiceBase {
 public:
  // The feed's callback holds `this`, so the object must stay at its address for as long as the
  // feed exists. The environment is kept by reference and not copied.
  explicit MachineServiceImpl(const ServiceEnvironment& env)
      : env_(env), feed_(env.machine, [this] { return CurrentStatus(); }) {}

  grpc::ServerUnaryReactor* GetVersion(grpc::CallbackServerContext* context,
                                       const mv::GetVersionRequest* request,
                                       mv::GetVersionResponse* response) override;
  grpc::ServerUnaryReactor* GetStatus(grpc::CallbackServerContext* context,
                                      const mv::GetStatusRequest* request,
                                      mv::GetStatusResponse* response) override;
  // The request carries nothing that the implementation reads; every watch gets the same stream of
  // status updates.
  grpc::ServerWriteReactor<mv::WatchStatusResponse>* WatchStatus(
      grpc::CallbackServerContext* context, const mv::WatchStatusRequest* request) override;
  grpc::ServerUnaryReactor* GetNetworkStatus(grpc::CallbackServerContext* context,
                                             const mv::GetNetworkStatusRequest* request,
                                             mv::GetNetworkStatusResponse* response) override;
  grpc::ServerUnaryReactor* GetMetrics(grpc::CallbackServerContext* context,
                                       const mv::GetMetricsRequest* request,
                                       mv::GetMetricsResponse* response) override;
  // The YAML comes back redacted and the response says so.
  grpc::ServerUnaryReactor* GetConfiguration(grpc::CallbackServerContext* context,
                                             const mv::GetConfigurationRequest* request,
                                             mv::GetConfigurationResponse* response) override;
  // Checks a document without storing or applying it.
  grpc::ServerUnaryReactor* ValidateConfiguration(
      grpc::CallbackServerContext* context, const mv::ValidateConfigurationRequest* request,
      mv::ValidateConfigurationResponse* response) override;
  // Depending on the mode, the document takes effect at once or is stored for the next reboot.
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

  // Declared before the feed because members are built in this order and destroyed in reverse: the
  // environment reference is set before the feed can ask for a status.
  const ServiceEnvironment& env_;
  // Destroyed first, while the environment reference that its callback needs is still there.
  StatusFeed feed_;
};

}  // namespace nimb::nimbdsim

#endif  // NIMB_NIMBDSIM_MACHINE_SERVICE_H_
