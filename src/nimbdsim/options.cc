#include "src/nimbdsim/options.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "cluster/v1alpha1/cluster.pb.h"
#include "diagnostics/v1alpha1/diagnostics.pb.h"
#include "machine/v1alpha1/machine.pb.h"
#include "src/base/rpc_status.h"
#include "src/base/text.h"

namespace nimb::nimbdsim {
namespace {

constexpr std::string_view kUnixScheme = "unix://";

// The services this daemon serves, from their compiled schemas, so that the
// accepted method names follow the protocol files.
std::array<const google::protobuf::ServiceDescriptor*, 3> ServedServices() {
  return {machine::v1alpha1::GetStatusRequest::descriptor()->file()->FindServiceByName(
              "MachineService"),
          cluster::v1alpha1::GetK3sStatusRequest::descriptor()->file()->FindServiceByName(
              "ClusterService"),
          diagnostics::v1alpha1::LogsRequest::descriptor()->file()->FindServiceByName(
              "DiagnosticsService")};
}

std::vector<std::string> ServedMethodNames() {
  std::vector<std::string> names;
  for (const google::protobuf::ServiceDescriptor* service : ServedServices()) {
    for (int i = 0; service != nullptr && i < service->method_count(); ++i) {
      names.push_back(service->method(i)->name());
    }
  }
  return names;
}

bool ValidPort(std::string_view text) {
  int port = 0;
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(c) != 0; }) &&
         absl::SimpleAtoi(absl::string_view(text.data(), text.size()), &port) && port <= 65535;
}

Error InvalidListenAddress(std::string_view text, std::string_view why) {
  return Error::New(absl::StrFormat("invalid listen address %s: %s", Quote(text), why));
}

}  // namespace

Expected<ListenAddress> ParseListenAddress(std::string_view text) {
  if (text.starts_with(kUnixScheme)) {
    std::string_view path = text.substr(kUnixScheme.size());
    if (path.empty() || path.front() != '/') {
      return Unexpected(InvalidListenAddress(text, "a Unix socket needs an absolute path"));
    }
    return ListenAddress{.grpc_address = std::string(text), .host = "", .unix_socket = true};
  }
  if (text.find("://") != std::string_view::npos) {
    return Unexpected(InvalidListenAddress(text, "only unix:// may carry a scheme"));
  }
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return Unexpected(InvalidListenAddress(text, "want host:port"));
  }
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return Unexpected(InvalidListenAddress(text, "write an IPv6 host in brackets"));
  }
  if (host.empty()) return Unexpected(InvalidListenAddress(text, "the host is empty"));
  if (!ValidPort(port)) {
    return Unexpected(InvalidListenAddress(text, "the port must be a number from 0 to 65535"));
  }
  return ListenAddress{.grpc_address = std::string(text), .host = std::string(host)};
}

Expected<int> ParseStatusCode(std::string_view text) {
  int number = 0;
  if (absl::SimpleAtoi(absl::string_view(text.data(), text.size()), &number)) {
    if (number >= 1 && number <= 16) return number;
  } else {
    // Display names ("DeadlineExceeded") and canonical names
    // ("DEADLINE_EXCEEDED") compare equal once case and "_" are dropped.
    auto fold = [](std::string_view s) {
      std::string folded;
      for (char c : s) {
        if (c != '_') folded.push_back(absl::ascii_tolower(static_cast<unsigned char>(c)));
      }
      return folded;
    };
    // gRPC spells code 1 CANCELLED; the display name is Canceled.
    const std::string wanted = fold(text) == "cancelled" ? "canceled" : fold(text);
    for (int code = 1; code <= 16; ++code) {
      if (fold(CodeName(code)) == wanted) return code;
    }
  }
  return Unexpected(Error::New(absl::StrCat("invalid status code ", Quote(text),
                                            ": want 1 to 16 or a name such as UNAVAILABLE")));
}

Expected<std::pair<std::string, int>> ParseFailRule(std::string_view text) {
  size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    return Unexpected(
        Error::New(absl::StrCat("invalid failure rule ", Quote(text), ": want METHOD=CODE")));
  }
  std::string method(text.substr(0, equals));
  std::vector<std::string> methods = ServedMethodNames();
  if (std::find(methods.begin(), methods.end(), method) == methods.end()) {
    return Unexpected(
        Error::New(absl::StrCat("invalid failure rule ", Quote(text), ": unknown method ",
                                Quote(method), " (one of ", absl::StrJoin(methods, ", "), ")")));
  }
  Expected<int> code = ParseStatusCode(text.substr(equals + 1));
  if (!code)
    return Unexpected(
        Error::Wrap(absl::StrCat("invalid failure rule ", Quote(text)), code.error()));
  return std::pair{std::move(method), *code};
}

}  // namespace nimb::nimbdsim
