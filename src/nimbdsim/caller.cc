#include "src/nimbdsim/caller.h"

#include <grpc/grpc_security_constants.h>
#include <grpcpp/security/auth_context.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "src/base/text.h"
#include "src/pki/certificate_summary.h"

namespace nimb::nimbdsim {
namespace {

// The subject of the verified client certificate, or empty. gRPC gives the
// common name as a property but not the organizations, so the certificate
// itself is read.
std::string Subject(const grpc::AuthContext& auth) {
  std::vector<grpc::string_ref> pem = auth.FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME);
  if (pem.empty()) return std::string();
  Expected<pki::CertificateSummary> certificate =
      pki::SummarizeFirstCertificate(std::string_view(pem.front().data(), pem.front().size()));
  if (!certificate) return std::string();
  // The names come from the caller: quoted when they hold anything that
  // could pass for another field of the log line, or for another line.
  auto printable = [](const std::string& name) {
    bool plain = !name.empty() && std::ranges::all_of(name, [](char c) {
      return absl::ascii_isalnum(static_cast<unsigned char>(c)) ||
             std::string_view("._:@-/+=").find(c) != std::string_view::npos;
    });
    return plain ? name : Quote(name);
  };
  std::string subject = printable(certificate->common_name);
  if (!certificate->organizations.empty()) {
    std::vector<std::string> groups;
    for (const std::string& group : certificate->organizations) groups.push_back(printable(group));
    absl::StrAppend(&subject, " (", absl::StrJoin(groups, ","), ")");
  }
  return subject;
}

}  // namespace

std::string Caller(const grpc::ServerContextBase& context) {
  std::string peer = context.peer();
  std::shared_ptr<const grpc::AuthContext> auth = context.auth_context();
  std::string subject = auth ? Subject(*auth) : std::string();
  return subject.empty() ? peer : absl::StrCat(subject, " ", peer);
}

}  // namespace nimb::nimbdsim
