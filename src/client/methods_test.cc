/*
 * Compares the method constants with the service descriptors that the Protocol Buffers compiler
 * generated. Both sides are rendered as the same kind of text and collected in sets, so
 * declaration order doesn't matter and a failure prints the signatures that differ. A constant
 * with a wrong path, message type or streaming kind fails, and so does an RPC that the list in the
 * test lacks.
 */
#include "src/client/methods.h"

#include <gtest/gtest.h>

#include <set>

#include "absl/strings/str_cat.h"
#include "google/protobuf/descriptor.h"

namespace nimb::client {
namespace {

namespace pb = google::protobuf;
namespace cv = cluster::v1alpha1;
namespace dv = diagnostics::v1alpha1;
namespace mv = machine::v1alpha1;

// The path, request and response of a constant, as "/pkg.Service/Method
// (pkg.Request) -> pkg.Response", or "stream pkg.Response".
template <template <class, class> class Kind, class Request, class Response>
std::string Signature(Kind<Request, Response> method) {
  // The kind of the constant is part of its type, so a streaming RPC declared as UnaryMethod
  // yields text without "stream " and fails the comparison.
  constexpr bool streams =
      std::is_same_v<Kind<Request, Response>, ServerStreamMethod<Request, Response>>;
  return absl::StrCat(method.path, " (", Request::descriptor()->full_name(), ") -> ",
                      streams ? "stream " : "", Response::descriptor()->full_name());
}

// The same for every method the API's descriptors declare.
std::set<std::string> DeclaredSignatures() {
  // For Logs the text is "/diagnostics.v1alpha1.DiagnosticsService/Logs
  // (diagnostics.v1alpha1.LogsRequest) -> stream diagnostics.v1alpha1.LogsResponse".
  std::set<std::string> signatures;
  // One message from a .proto file is enough to reach its file descriptor and so its services. An
  // API in a further .proto file needs an entry here, or its RPCs go unchecked.
  for (const pb::FileDescriptor* file :
       {mv::GetStatusRequest::descriptor()->file(), dv::LogsRequest::descriptor()->file(),
        cv::GetK3sStatusRequest::descriptor()->file()}) {
    for (int s = 0; s < file->service_count(); ++s) {
      const pb::ServiceDescriptor* service = file->service(s);
      for (int m = 0; m < service->method_count(); ++m) {
        const pb::MethodDescriptor* method = service->method(m);
        signatures.insert(absl::StrCat("/", service->full_name(), "/", method->name(), " (",
                                       method->input_type()->full_name(), ") -> ",
                                       method->server_streaming() ? "stream " : "",
                                       method->output_type()->full_name()));
      }
    }
  }
  return signatures;
}

TEST(Methods, OneConstantPerRpcWithItsPathAndMessages) {
  using namespace methods;
  // A new RPC needs its constant and a line here, as the constants cannot be enumerated.
  const std::set<std::string> constants = {Signature(kGetK3sStatus),
                                           Signature(kGetKubeconfig),
                                           Signature(kLogs),
                                           Signature(kGetVersion),
                                           Signature(kGetStatus),
                                           Signature(kWatchStatus),
                                           Signature(kGetNetworkStatus),
                                           Signature(kGetMetrics),
                                           Signature(kGetConfiguration),
                                           Signature(kValidateConfiguration),
                                           Signature(kApplyConfiguration),
                                           Signature(kReboot),
                                           Signature(kShutdown)};
  EXPECT_EQ(constants, DeclaredSignatures());
}

}  // namespace
}  // namespace nimb::client
