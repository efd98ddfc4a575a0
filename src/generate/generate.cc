/*
 * Builds the machine and client configurations of a new cluster as two YAML texts that belong
 * together. GenerateConfig creates the CA, signs the admin certificate with it, draws two tokens,
 * then fills, validates and encodes the machine configuration before it builds the client's from
 * the same CA. Each step returns its error at once, so the caller gets both texts or neither.
 */
#include "src/generate/generate.h"

#include <openssl/rand.h>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "src/base/text.h"
#include "src/clientconfig/config.h"
#include "src/machineconfig/validate.h"
#include "src/pki/certificates.h"

namespace nimb::generate {
namespace {

constexpr int kTokenBytes = 32;

// The message names only the first violation, while the payload carries them all. The message is
// built first because the list is then moved into the payload.
Error NewValidationError(std::vector<machineconfig::Violation> violations) {
  std::string text = violations.empty()
                         ? std::string("configuration is invalid")
                         : absl::StrCat(violations[0].field, ": ", violations[0].description);
  return Error::WithPayload(std::move(text), ValidationError{std::move(violations)});
}

// The standard padded alphabet, unlike the URL-safe one of RandomToken.
std::string Base64(std::string_view data) {
  return absl::Base64Escape(absl::string_view(data.data(), data.size()));
}

}  // namespace

Expected<std::string> RandomToken() {
  unsigned char bytes[kTokenBytes];
  // RAND_bytes reports success only with 1; on any other result the buffer must not become a
  // token.
  if (RAND_bytes(bytes, kTokenBytes) != 1) {
    return Unexpected(Error::Wrap("generate random token", Error::New("the random source failed")));
  }
  return absl::WebSafeBase64Escape(
      absl::string_view(reinterpret_cast<const char*>(bytes), kTokenBytes));
}

Expected<GeneratedConfig> GenerateConfig(const GeneratorOptions& options) {
  // Read once, so the CA and the admin certificate are issued for the same moment.
  absl::Time now = options.now.value_or(absl::Now());
  std::string endpoint = options.endpoint;
  // An endpoint of spaces counts as blank; hostname "node-a" then gives "node-a:50000".
  if (TrimSpace(endpoint).empty()) endpoint = options.hostname + ":50000";

  auto ca = pki::GenerateIssuingCA(options.cluster_name + " API CA", now);
  if (!ca) return Unexpected(ca.error());
  auto admin = pki::GenerateClientCertificate(
      ca->cert_pem, ca->key_pem, options.cluster_name + " nimbctl admin", {"nimb:admin"}, now);
  if (!admin) return Unexpected(admin.error());
  // The two tokens are drawn separately, so knowing one tells nothing about the other.
  auto cluster_token = RandomToken();
  if (!cluster_token) return Unexpected(cluster_token.error());
  auto k3s_token = RandomToken();
  if (!k3s_token) return Unexpected(k3s_token.error());

  machineconfig::MachineConfig config;
  config.api_version = std::string(machineconfig::kMachineConfigAPIVersion);
  config.kind = std::string(machineconfig::kMachineConfigKind);
  config.metadata.name = options.node_name;
  config.metadata.cluster = options.cluster_name;
  config.machine.hostname = options.hostname;
  config.machine.network.interfaces = {options.network_interface};
  // The CA's private key goes into the machine configuration, which must therefore be kept secret.
  // The accepted list holds the certificate alone, and it is the CA that signed the admin
  // certificate.
  config.security.api.issuing_ca = {ca->cert_pem, ca->key_pem};
  config.security.api.accepted_cas = {{ca->cert_pem}};
  config.security.api.cluster_token = *cluster_token;
  config.k3s.enabled = true;
  config.k3s.version = options.k3s_version;
  config.k3s.install_mode = options.install_mode;
  config.k3s.role = {std::string(machineconfig::kK3sRoleServer)};
  config.k3s.token = *k3s_token;

  std::vector<machineconfig::Violation> violations = machineconfig::Validate(&config);
  // Nothing is encoded until the rules hold; the wrapped error keeps the violations for the
  // caller.
  if (!violations.empty()) {
    return Unexpected(
        Error::Wrap("generated machine configuration", NewValidationError(std::move(violations))));
  }
  Expected<std::string> machine_yaml = machineconfig::Marshal(&config);
  if (!machine_yaml) return Unexpected(machine_yaml.error());

  clientconfig::Config client;
  // The selected name and the map key must be the same, or the client would select a context that
  // does not exist.
  client.context = options.cluster_name;
  clientconfig::Context& context = client.contexts[options.cluster_name];
  context.endpoints = {endpoint};
  context.ca = Base64(ca->cert_pem);
  context.certificate = Base64(admin->chain_pem);
  context.key = Base64(admin->key_pem);
  // Taken from the hostname even when `endpoint` names another host or an IP address.
  context.server_name = options.hostname;
  Expected<std::string> client_yaml = clientconfig::Marshal(client);
  if (!client_yaml) {
    return Unexpected(Error::Wrap("encode client configuration", client_yaml.error()));
  }
  // Moves the strings out of their Expected wrappers instead of copying them.
  return GeneratedConfig{*std::move(machine_yaml), *std::move(client_yaml)};
}

}  // namespace nimb::generate
