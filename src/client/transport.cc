#include "src/client/transport.h"

#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/x509.h>

#include <algorithm>
#include <utility>

#include "absl/time/clock.h"
#include "src/client/client_certificate.h"
#include "src/client/credential.h"
#include "src/client/target.h"
#include "src/pki/certificate_summary.h"
#include "src/pki/certificates.h"
#include "src/pki/key_pair.h"
#include "src/pki/pem.h"
#include "src/pki/private_key.h"
#include "src/pki/spki_fingerprint.h"
#include "src/pki/x509.h"
#include "src/process/tls13_policy.h"

namespace nimb::client {
namespace {

// Runs the server-key pinning check after every maintenance handshake. gRPC
// hands over the peer's leaf certificate as PEM, or nothing if the server
// sent none; a failed check fails the handshake with the check's message.
class PinnedKeyVerifier : public grpc::experimental::ExternalCertificateVerifier {
 public:
  explicit PinnedKeyVerifier(pki::SPKIFingerprintVerifier check) : check_(std::move(check)) {}

  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
              std::function<void(grpc::Status)>, grpc::Status* sync_status) override {
    grpc::string_ref leaf = request->peer_cert();
    std::vector<std::string> chain;
    if (!leaf.empty()) chain.emplace_back(leaf.data(), leaf.size());
    Error err = check_.Verify(chain);
    *sync_status =
        err ? grpc::Status(grpc::StatusCode::UNAUTHENTICATED, err.message()) : grpc::Status::OK;
    return true;
  }

  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

 private:
  const pki::SPKIFingerprintVerifier check_;
};

Expected<Transport> MaintenanceTransport(const std::string& fingerprint) {
  std::shared_ptr<grpc::experimental::CertificateVerifier> verifier =
      std::make_shared<grpc::experimental::NoOpCertificateVerifier>();
  if (!fingerprint.empty()) {
    Expected<pki::SPKIFingerprintVerifier> check = pki::NewSPKIFingerprintVerifier(fingerprint);
    if (!check) return Unexpected(Error::Wrap("configure maintenance fingerprint", check.error()));
    verifier = grpc::experimental::ExternalCertificateVerifier::Create<PinnedKeyVerifier>(
        *std::move(check));
  }
  // gRPC gives client TLS the system trust store unless it is given roots,
  // and fails every handshake where there is none. No chain is verified
  // here, so it gets a throwaway root whose key is discarded at once.
  Expected<pki::CertificateAuthority> placeholder =
      pki::GenerateIssuingCA("maintenance placeholder", absl::Now());
  if (!placeholder) return Unexpected(placeholder.error());
  grpc::experimental::TlsChannelCredentialsOptions options;
  options.set_certificate_provider(
      std::make_shared<grpc::experimental::StaticDataCertificateProvider>(placeholder->cert_pem));
  options.watch_root_certs();
  options.set_verify_server_certs(false);
  options.set_check_call_host(false);
  options.set_certificate_verifier(std::move(verifier));
  return Transport{grpc::experimental::TlsCredentials(options), ""};
}

// The PEM of every CERTIFICATE block of `pem` that parses; other blocks are
// skipped.
Expected<std::string> TrustedRoots(std::string_view pem) {
  std::string roots;
  for (std::optional<pki::PemBlock> block = pki::DecodePemBlock(pem); block;
       block = pki::DecodePemBlock(block->rest)) {
    if (block->type != "CERTIFICATE" || !pki::ParseCertificateDer(block->bytes)) continue;
    Expected<std::string> encoded = pki::EncodePemBlock("CERTIFICATE", block->bytes);
    if (!encoded) return Unexpected(encoded.error());
    roots += *encoded;
  }
  return roots;
}

// Whether `der` is a certificate that signs itself: a trust anchor, which a
// server verifying the chain must hold already.
bool IsSelfSigned(std::string_view der) {
  Expected<pki::X509Ptr> certificate = pki::ParseCertificateDer(der);
  return certificate && X509_self_signed(certificate->get(), /*verify_signature=*/1) == 1;
}

// The key pair as gRPC loads it: the chain as CERTIFICATE blocks and the key
// as one PKCS#8 block, whatever form it was given in. Self-signed issuers
// are left out of the chain (TLS lets a client omit its trust anchor):
// gRPC parses the chain text again for every channel, and the server
// parses every certificate sent in every handshake.
Expected<grpc::SslCredentialsOptions> ClientIdentity(std::string_view certificate_pem,
                                                     std::string_view key_pem) {
  Expected<pki::KeyPair> pair = pki::LoadKeyPair(certificate_pem, key_pem);
  if (!pair) return Unexpected(pair.error());
  grpc::SslCredentialsOptions identity;
  for (const std::string& der : pair->certificates_der) {
    if (&der != &pair->certificates_der.front() && IsSelfSigned(der)) continue;
    Expected<std::string> encoded = pki::EncodePemBlock("CERTIFICATE", der);
    if (!encoded) return Unexpected(encoded.error());
    identity.pem_cert_chain += *encoded;
  }
  // OpenSSL 3's encoders are set up anew for every key they write: a key
  // already in PKCS#8 is passed on as it came.
  Expected<std::string> key_der = pair->key_pkcs8_der.empty()
                                      ? pki::MarshalPkcs8PrivateKey(pair->key.get())
                                      : Expected<std::string>(pair->key_pkcs8_der);
  if (!key_der) return Unexpected(key_der.error());
  Expected<std::string> key = pki::EncodePemBlock("PRIVATE KEY", *key_der);
  if (!key) return Unexpected(key.error());
  identity.pem_private_key = *std::move(key);
  return identity;
}

// A context's credentials as PEM; a value left blank stays empty.
struct MutualTlsPem {
  std::string ca;
  std::string certificate;
  std::string key;

  bool complete() const { return !ca.empty() && !certificate.empty() && !key.empty(); }
};

Expected<MutualTlsPem> DecodeMutualTls(std::string_view ca_value,
                                       std::string_view certificate_value,
                                       std::string_view key_value) {
  Expected<std::string> ca = DecodeCredential(ca_value);
  if (!ca) return Unexpected(Error::Wrap("decode client CA", ca.error()));
  Expected<std::string> certificate = DecodeCredential(certificate_value);
  if (!certificate) {
    return Unexpected(Error::Wrap("decode client certificate", certificate.error()));
  }
  Expected<std::string> key = DecodeCredential(key_value);
  if (!key) return Unexpected(Error::Wrap("decode client private key", key.error()));
  return MutualTlsPem{*std::move(ca), *std::move(certificate), *std::move(key)};
}

// The options of complete credentials.
Expected<grpc::SslCredentialsOptions> MutualTlsOptions(const MutualTlsPem& pem) {
  Expected<std::string> roots = TrustedRoots(pem.ca);
  if (!roots) return Unexpected(roots.error());
  if (roots->empty()) return Unexpected(Error::New("client CA contains no certificates"));
  Expected<grpc::SslCredentialsOptions> options = ClientIdentity(pem.certificate, pem.key);
  if (!options) return Unexpected(Error::Wrap("load client key pair", options.error()));
  options->pem_root_certs = *std::move(roots);
  return options;
}

Expected<Transport> OperationalTransport(const clientconfig::ResolvedContext& context) {
  Expected<MutualTlsPem> pem = DecodeMutualTls(context.ca, context.certificate, context.key);
  if (!pem) return Unexpected(pem.error());
  if (!pem->complete()) {
    return Unexpected(Error::New("operational client requires complete mTLS credentials"));
  }
  Expected<grpc::SslCredentialsOptions> options = MutualTlsOptions(*pem);
  if (!options) return Unexpected(options.error());
  // The handshake would refuse a certificate outside its validity with a
  // message that names neither the certificate nor its dates.
  Expected<pki::CertificateSummary> certificate = pki::SummarizeFirstCertificate(pem->certificate);
  if (!certificate) return Unexpected(Error::Wrap("load client key pair", certificate.error()));
  if (Error err = CheckValidity(context.name, *certificate, absl::Now())) return Unexpected(err);
  return Transport{grpc::SslCredentials(*options), context.server_name};
}

}  // namespace

Expected<Transport> TransportCredentials(const FactoryOptions& options) {
  std::vector<std::string> targets = options.context.Targets();
  size_t unix_targets = std::ranges::count_if(targets, IsUnixTarget);
  if (unix_targets > 0) {
    if (unix_targets != targets.size()) {
      return Unexpected(Error::New("client context must not mix Unix and network targets"));
    }
    return Transport{grpc::InsecureChannelCredentials(), ""};
  }
  Expected<Transport> transport = options.maintenance ? MaintenanceTransport(options.fingerprint)
                                                      : OperationalTransport(options.context);
  // TLS contexts are made when channels are, so the policy is in place in
  // time even though the credentials already exist.
  if (transport) {
    if (Error err = process::RequireTls13()) return Unexpected(err);
  }
  return transport;
}

Error CheckMutualTlsCredentials(const clientconfig::Context& context) {
  Expected<MutualTlsPem> pem = DecodeMutualTls(context.ca, context.certificate, context.key);
  if (!pem) return pem.error();
  if (!pem->complete()) return Error();
  Expected<grpc::SslCredentialsOptions> options = MutualTlsOptions(*pem);
  return options ? Error() : options.error();
}

}  // namespace nimb::client
