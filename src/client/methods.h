// The management API's methods as typed constants, one per RPC: the full
// method path together with the request and response types, so that a
// call made by path cannot pair a method with the wrong messages.
//
// Thread-safety: constants.
#ifndef NIMB_CLIENT_METHODS_H_
#define NIMB_CLIENT_METHODS_H_

#include "cluster/v1alpha1/cluster.pb.h"
#include "diagnostics/v1alpha1/diagnostics.pb.h"
#include "machine/v1alpha1/machine.pb.h"

namespace nimb::client {

// A method that answers one request with one response.
template <class Request, class Response>
struct UnaryMethod {
  using RequestType = Request;
  using ResponseType = Response;
  const char* path;
};

// A method that answers one request with a stream of responses.
template <class Request, class Response>
struct ServerStreamMethod {
  using RequestType = Request;
  using ResponseType = Response;
  const char* path;
};

namespace methods {

namespace cv = cluster::v1alpha1;
namespace dv = diagnostics::v1alpha1;
namespace mv = machine::v1alpha1;

inline constexpr UnaryMethod<cv::GetK3sStatusRequest, cv::GetK3sStatusResponse> kGetK3sStatus{
    "/cluster.v1alpha1.ClusterService/GetK3sStatus"};
inline constexpr UnaryMethod<cv::GetKubeconfigRequest, cv::GetKubeconfigResponse> kGetKubeconfig{
    "/cluster.v1alpha1.ClusterService/GetKubeconfig"};

inline constexpr ServerStreamMethod<dv::LogsRequest, dv::LogsResponse> kLogs{
    "/diagnostics.v1alpha1.DiagnosticsService/Logs"};

inline constexpr UnaryMethod<mv::GetVersionRequest, mv::GetVersionResponse> kGetVersion{
    "/machine.v1alpha1.MachineService/GetVersion"};
inline constexpr UnaryMethod<mv::GetStatusRequest, mv::GetStatusResponse> kGetStatus{
    "/machine.v1alpha1.MachineService/GetStatus"};
inline constexpr ServerStreamMethod<mv::WatchStatusRequest, mv::WatchStatusResponse> kWatchStatus{
    "/machine.v1alpha1.MachineService/WatchStatus"};
inline constexpr UnaryMethod<mv::GetNetworkStatusRequest, mv::GetNetworkStatusResponse>
    kGetNetworkStatus{"/machine.v1alpha1.MachineService/GetNetworkStatus"};
inline constexpr UnaryMethod<mv::GetMetricsRequest, mv::GetMetricsResponse> kGetMetrics{
    "/machine.v1alpha1.MachineService/GetMetrics"};
inline constexpr UnaryMethod<mv::GetConfigurationRequest, mv::GetConfigurationResponse>
    kGetConfiguration{"/machine.v1alpha1.MachineService/GetConfiguration"};
inline constexpr UnaryMethod<mv::ValidateConfigurationRequest, mv::ValidateConfigurationResponse>
    kValidateConfiguration{"/machine.v1alpha1.MachineService/ValidateConfiguration"};
inline constexpr UnaryMethod<mv::ApplyConfigurationRequest, mv::ApplyConfigurationResponse>
    kApplyConfiguration{"/machine.v1alpha1.MachineService/ApplyConfiguration"};
inline constexpr UnaryMethod<mv::RebootRequest, mv::RebootResponse> kReboot{
    "/machine.v1alpha1.MachineService/Reboot"};
inline constexpr UnaryMethod<mv::ShutdownRequest, mv::ShutdownResponse> kShutdown{
    "/machine.v1alpha1.MachineService/Shutdown"};

}  // namespace methods
}  // namespace nimb::client

#endif  // NIMB_CLIENT_METHODS_H_
