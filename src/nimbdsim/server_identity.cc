/*
 * Turns a machine configuration and a list of listen addresses into gRPC server credentials plus
 * the certificate they present. The names gathered from the addresses go into either a self-signed
 * certificate or one issued by the configured CA, and its key and chain are then loaded into the
 * credentials. The TLS policy is applied before anything else, and a step that reports an error
 * ends the work with no identity returned.
 */
#include "src/nimbdsim/server_identity.h"

#include <arpa/inet.h>
#include <grpcpp/security/server_credentials.h>

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "src/pki/certificates.h"
#include "src/pki/spki_fingerprint.h"
#include "src/process/tls13_policy.h"

namespace nimb::nimbdsim {
namespace {

// Only numeric literals pass, since inet_pton does no name lookup. The buffer has the size of an
// IPv6 address, so it also holds the four bytes of an IPv4 one.
bool IsIPAddress(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// 0.0.0.0 and :: name every local address; no certificate can name them.
bool IsUnspecified(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return (inet_pton(AF_INET, host.c_str(), &v4) == 1 && v4.s_addr == INADDR_ANY) ||
         (inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&v6));
}

void AddOnce(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// PEM markers must stand on lines of their own, so a certificate without a final newline gets one;
// otherwise its END line would run into the next BEGIN line.
std::string AcceptedCABundle(const machineconfig::MachineConfig& config) {
  std::string bundle;
  for (const machineconfig::AcceptedCA& ca : config.security.api.accepted_cas) {
    absl::StrAppend(&bundle, ca.certificate, ca.certificate.ends_with('\n') ? "" : "\n");
  }
  return bundle;
}

}  // namespace

ServerNames NamesFor(const std::string& hostname, const std::vector<ListenAddress>& listen) {
  ServerNames names;
  AddOnce(names.dns_names, hostname);
  AddOnce(names.dns_names, "localhost");
  AddOnce(names.ip_addresses, "127.0.0.1");
  for (const ListenAddress& address : listen) {
    // A Unix socket has no network host to put into a certificate.
    if (address.unix_socket || IsUnspecified(address.host)) continue;
    AddOnce(IsIPAddress(address.host) ? names.ip_addresses : names.dns_names, address.host);
  }
  return names;
}

Expected<ServerIdentity> MakeServerIdentity(const machineconfig::MachineConfig& config,
                                            bool maintenance,
                                            const std::vector<ListenAddress>& listen,
                                            absl::Time now) {
  // Before the first TLS context exists, which keeps the settings it was
  // made with.
  if (Error err = process::RequireTls13()) return Unexpected(err);
  const std::string& hostname = config.machine.hostname;
  const ServerNames names = NamesFor(hostname, listen);
  Expected<pki::IssuedCertificate> issued =
      maintenance ? pki::GenerateSelfSignedServerCertificate(hostname, names.dns_names,
                                                             names.ip_addresses, now)
                  : pki::IssueServerCertificate(config.security.api.issuing_ca.certificate,
                                                config.security.api.issuing_ca.private_key,
                                                hostname, names.dns_names, names.ip_addresses, now);
  if (!issued) return Unexpected(Error::Wrap("create server certificate", issued.error()));

  grpc::SslServerCredentialsOptions options(
      maintenance ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                  : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  // The private key goes only into the credentials; the returned identity carries just the chain.
  options.pem_key_cert_pairs.push_back({issued->key_pem, issued->chain_pem});
  ServerIdentity identity{.certificate_pem = issued->chain_pem};
  if (maintenance) {
    Expected<std::string> fingerprint = pki::SPKIFingerprint(issued->chain_pem);
    if (!fingerprint) return Unexpected(Error::Wrap("fingerprint server key", fingerprint.error()));
    identity.maintenance_fingerprint = *fingerprint;
  } else {
    // These roots decide which client certificates pass the verification demanded above.
    options.pem_root_certs = AcceptedCABundle(config);
  }
  identity.credentials = grpc::SslServerCredentials(options);
  return identity;
}

}  // namespace nimb::nimbdsim
