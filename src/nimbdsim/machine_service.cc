/*
 * Answers the machine API by handing each unary call to AnswerUnary together with the policy and a
 * lambda that fills the response and returns the gRPC status. The lambdas draw on the machine
 * state for configuration and power and on the host for resource figures. Status reads and status
 * watches share CurrentStatus, so both show the same conditions. Changes to the machine go through
 * its own Apply, Reboot and Shutdown, which decide whether they succeed.
 */
#include "src/nimbdsim/machine_service.h"

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "src/machineconfig/redaction.h"
#include "src/machineconfig/validate.h"
#include "src/nimbdsim/network_status.h"
#include "src/nimbdsim/unary_call.h"
#include "src/nimbdsim/watch_status_call.h"

namespace nimb::nimbdsim {
namespace {

// Below this share of free memory or root file system space the host
// reports pressure.
constexpr double kPressureRatio = 0.1;

// A ratio of exactly 0.1 still counts as ready. At 0.07 the condition turns into a warning with
// the given reason and the message "7% available"; a ready condition carries neither reason nor
// message.
common::v1alpha1::Condition ResourceCondition(std::string type, std::string pressure_reason,
                                              double available_ratio) {
  common::v1alpha1::Condition condition;
  condition.set_type(std::move(type));
  const bool ready = available_ratio >= kPressureRatio;
  condition.set_ready(ready);
  condition.set_severity(ready ? common::v1alpha1::CONDITION_SEVERITY_INFO
                               : common::v1alpha1::CONDITION_SEVERITY_WARNING);
  if (!ready) {
    condition.set_reason(std::move(pressure_reason));
    condition.set_message(absl::StrFormat("%.0f%% available", available_ratio * 100));
  }
  return condition;
}

}  // namespace

// A host figure that cannot be read leaves its condition out instead of failing the whole status.
// Pressure shows only in the conditions: the ready flag that the machine state has set is not
// touched.
mv::MachineStatus MachineServiceImpl::CurrentStatus() const {
  mv::MachineStatus status = env_.machine.Status(absl::Now());
  // The check on the total keeps 0/0 out of the ratio; the resulting NaN would fail the comparison
  // with the threshold and be reported as pressure.
  if (Expected<MemoryFigures> memory = env_.host.ReadMemory(); memory && memory->total_bytes > 0) {
    *status.add_conditions() = ResourceCondition(
        "MemoryAvailable", "MemoryPressure",
        static_cast<double>(memory->available_bytes) / static_cast<double>(memory->total_bytes));
  }
  if (Expected<double> space = AvailableSpaceRatio("/")) {
    *status.add_conditions() = ResourceCondition("DiskSpace", "DiskPressure", *space);
  }
  return status;
}

grpc::ServerUnaryReactor* MachineServiceImpl::GetVersion(grpc::CallbackServerContext* context,
                                                         const mv::GetVersionRequest*,
                                                         mv::GetVersionResponse* response) {
  // The answer may be delayed beyond the return of this method, so the lambda captures pointers by
  // value and no locals by reference. gRPC keeps request and response alive until the reactor has
  // finished.
  return AnswerUnary(context, "GetVersion", env_.policy, [this, response] {
    *response->mutable_version() = env_.version;
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* MachineServiceImpl::GetStatus(grpc::CallbackServerContext* context,
                                                        const mv::GetStatusRequest*,
                                                        mv::GetStatusResponse* response) {
  return AnswerUnary(context, "GetStatus", env_.policy, [this, response] {
    *response->mutable_status() = CurrentStatus();
    // The two flags are constants of this implementation; only the fingerprint comes from the
    // environment.
    mv::ManagementCapabilities& capabilities = *response->mutable_capabilities();
    capabilities.set_read_configuration(true);
    capabilities.set_apply_configuration(true);
    capabilities.set_maintenance_fingerprint(env_.maintenance_fingerprint);
    return grpc::Status::OK;
  });
}

grpc::ServerWriteReactor<mv::WatchStatusResponse>* MachineServiceImpl::WatchStatus(
    grpc::CallbackServerContext* context, const mv::WatchStatusRequest*) {
  // All watches use the one feed of this service, whose updates are built by CurrentStatus.
  return ServeWatchStatus(context, env_.policy, feed_);
}

grpc::ServerUnaryReactor* MachineServiceImpl::GetNetworkStatus(
    grpc::CallbackServerContext* context, const mv::GetNetworkStatusRequest*,
    mv::GetNetworkStatusResponse* response) {
  return AnswerUnary(context, "GetNetworkStatus", env_.policy, [response] {
    *response->mutable_status() = ReadNetworkStatus();
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* MachineServiceImpl::GetMetrics(grpc::CallbackServerContext* context,
                                                         const mv::GetMetricsRequest*,
                                                         mv::GetMetricsResponse* response) {
  return AnswerUnary(context, "GetMetrics", env_.policy, [this, response] {
    // One moment serves both the status lookup and the simulated load.
    const absl::Time now = absl::Now();
    *response->mutable_metrics() = env_.host.Collect(env_.cpu.UsageRatio());
    // This works on the metrics already in the response, so it has to follow the assignment from
    // Collect, which would overwrite its result.
    SimulateLoad(env_.machine.Status(now).node_id(), now, response->mutable_metrics());
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* MachineServiceImpl::GetConfiguration(
    grpc::CallbackServerContext* context, const mv::GetConfigurationRequest*,
    mv::GetConfigurationResponse* response) {
  return AnswerUnary(context, "GetConfiguration", env_.policy, [this, response] {
    // Redaction works on the configuration before it is encoded, so the YAML is made from the
    // redacted value alone. The machine's own configuration is not altered, since Config returns a
    // copy.
    machineconfig::MachineConfig redacted = Redacted(env_.machine.Config());
    Expected<std::string> yaml = machineconfig::Marshal(&redacted);
    if (!yaml) return grpc::Status(grpc::StatusCode::INTERNAL, yaml.error().message());
    response->set_yaml(std::move(*yaml));
    response->set_redacted(true);
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* MachineServiceImpl::ValidateConfiguration(
    grpc::CallbackServerContext* context, const mv::ValidateConfigurationRequest* request,
    mv::ValidateConfigurationResponse* response) {
  return AnswerUnary(context, "ValidateConfiguration", env_.policy, [request, response] {
    // Two kinds of bad input are told apart. A document that cannot be loaded fails the call with
    // INVALID_ARGUMENT, while one that loads but breaks rules gives OK with a list of violations;
    // an empty list means that it passed. The lambda does not capture `this`, as the check does
    // not depend on the machine's state.
    Expected<machineconfig::MachineConfig> config = machineconfig::Load(request->yaml());
    if (!config) {
      return grpc::Status(
          grpc::StatusCode::INVALID_ARGUMENT,
          absl::StrCat("machine configuration is invalid: ", config.error().message()));
    }
    for (const machineconfig::Violation& violation : machineconfig::Validate(&*config)) {
      common::v1alpha1::FieldViolation& out = *response->add_violations();
      out.set_field(violation.field);
      out.set_description(violation.description);
    }
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* MachineServiceImpl::ApplyConfiguration(
    grpc::CallbackServerContext* context, const mv::ApplyConfigurationRequest* request,
    mv::ApplyConfigurationResponse* response) {
  return AnswerUnary(context, "ApplyConfiguration", env_.policy, [this, request, response] {
    // The machine state does the checking, storing and locking and adds warnings and the reboot
    // flag to the response. Here, unlike in ValidateConfiguration, violations refuse the call.
    return env_.machine.Apply(request->yaml(), request->mode(), absl::Now(), *response);
  });
}

grpc::ServerUnaryReactor* MachineServiceImpl::Reboot(grpc::CallbackServerContext* context,
                                                     const mv::RebootRequest*,
                                                     mv::RebootResponse* response) {
  return AnswerUnary(context, "Reboot", env_.policy, [this, response] {
    // A staged configuration is taken into use first, and a failure there means that no reboot
    // starts. `accepted` follows the status; with an error status gRPC sends no response message,
    // so clients must go by the status.
    grpc::Status status = env_.machine.Reboot(absl::Now());
    response->set_accepted(status.ok());
    return status;
  });
}

grpc::ServerUnaryReactor* MachineServiceImpl::Shutdown(grpc::CallbackServerContext* context,
                                                       const mv::ShutdownRequest*,
                                                       mv::ShutdownResponse* response) {
  return AnswerUnary(context, "Shutdown", env_.policy, [this, response] {
    // Only the simulated machine is affected: the call changes the reported stage and does not
    // stop the process.
    grpc::Status status = env_.machine.Shutdown(absl::Now());
    response->set_accepted(status.ok());
    return status;
  });
}

}  // namespace nimb::nimbdsim
