/*
 * Issues a client certificate from the machine's CA and writes it, with the CA certificate and the
 * server address, into a YAML document. The certificate comes first, so a CA that cannot sign ends
 * the call before any YAML is built. The context ties the single cluster and user entries together
 * by name, and current-context selects it.
 */
#include "src/nimbdsim/kubeconfig.h"

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "src/base/yaml_writer.h"
#include "src/pki/certificates.h"

namespace nimb::nimbdsim {
namespace {

// The user name and group under which k3s grants full administration.
constexpr std::string_view kAdminUser = "admin";
constexpr std::string_view kAdminGroup = "system:masters";

}  // namespace

Expected<std::string> BuildKubeconfig(const machineconfig::MachineConfig& config, absl::Time now) {
  const machineconfig::IssuingCA& ca = config.security.api.issuing_ca;
  Expected<pki::IssuedCertificate> client = pki::GenerateShortLivedClientCertificate(
      ca.certificate, ca.private_key, kAdminUser, {std::string(kAdminGroup)}, now,
      kKubeconfigLifetime);
  if (!client)
    return Unexpected(Error::Wrap("issue kubeconfig client certificate", client.error()));

  const std::string& cluster = config.metadata.cluster;
  // Cluster "alpha" gives "admin@alpha". The same string names the user and the context, and the
  // references below must repeat it exactly or a client cannot resolve them.
  const std::string user = absl::StrFormat("%s@%s", kAdminUser, cluster);
  yaml::Writer out;
  out.Text("apiVersion", "v1");
  out.Text("kind", "Config");
  out.BeginList("clusters");
  out.BeginItem();
  out.Text("name", cluster);
  out.BeginMapping("cluster");
  out.Text("server", absl::StrCat("https://", config.machine.hostname, ":6443"));
  // Only the CA's certificate is embedded; its private key serves for signing above and must stay
  // out of the document.
  out.Text("certificate-authority-data", absl::Base64Escape(ca.certificate));
  out.EndMapping();
  out.EndItem();
  out.EndList();
  out.BeginList("users");
  out.BeginItem();
  out.Text("name", user);
  out.BeginMapping("user");
  // The PEM text is encoded as a whole, so its line breaks do not reach the YAML.
  out.Text("client-certificate-data", absl::Base64Escape(client->chain_pem));
  out.Text("client-key-data", absl::Base64Escape(client->key_pem));
  out.EndMapping();
  out.EndItem();
  out.EndList();
  out.BeginList("contexts");
  out.BeginItem();
  out.Text("name", user);
  out.BeginMapping("context");
  out.Text("cluster", cluster);
  out.Text("user", user);
  out.EndMapping();
  out.EndItem();
  out.EndList();
  out.Text("current-context", user);
  Expected<std::string> document = out.Finish();
  if (!document) return Unexpected(Error::Wrap("encode kubeconfig", document.error()));
  return document;
}

}  // namespace nimb::nimbdsim
