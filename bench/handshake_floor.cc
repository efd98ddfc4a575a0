// The floor under the CPU a fan-out spends per target: one mutual-TLS 1.3
// handshake between a client and a server that each share one TLS context
// across all handshakes, with the certificates `gen config` makes (a P-256
// issuing CA, its admin client certificate, a server certificate the
// daemon would issue itself). Both ends run in this one thread over an
// in-memory BIO pair, so no socket, scheduler or event loop is counted:
// only what OpenSSL must do for the handshake, including creating and
// freeing each connection's SSL object, and no session tickets. Each side's steps are timed with
// the thread's CPU clock.
//
// Usage: handshake_floor [HANDSHAKES]
// Prints "CLIENT_MS SERVER_MS": the mean CPU milliseconds per handshake
// of each side.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "src/pki/certificates.h"
#include "src/pki/key_pair.h"
#include "src/pki/openssl.h"
#include "src/pki/pem.h"
#include "src/pki/x509.h"

namespace {

using nimb::Error;
using nimb::Expected;
using nimb::Unexpected;

using SslCtxPtr = std::unique_ptr<SSL_CTX, nimb::pki::OpenSslDeleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, nimb::pki::OpenSslDeleter<SSL_free>>;

constexpr int kWarmupHandshakes = 20;
constexpr int kDefaultHandshakes = 500;
// A handshake takes a handful of steps per side; more means it is stuck.
constexpr int kMaxStepsPerHandshake = 64;

struct Identity {
  std::string ca_pem;
  nimb::pki::IssuedCertificate client;
  nimb::pki::IssuedCertificate server;
};

Expected<Identity> GenerateIdentity() {
  absl::Time now = absl::Now();
  auto ca = nimb::pki::GenerateIssuingCA("bench API CA", now);
  if (!ca) return Unexpected(ca.error());
  auto client = nimb::pki::GenerateClientCertificate(ca->cert_pem, ca->key_pem,
                                                     "bench nimbctl admin", {"nimb:admin"}, now);
  if (!client) return Unexpected(client.error());
  auto server = nimb::pki::IssueServerCertificate(ca->cert_pem, ca->key_pem, "node-a",
                                                  {"node-a", "localhost"}, {"127.0.0.1"}, now);
  if (!server) return Unexpected(server.error());
  return Identity{ca->cert_pem, *std::move(client), *std::move(server)};
}

// A TLS 1.3 context that presents `own` and requires a peer certificate
// issued by the CA of `ca_pem`.
Expected<SslCtxPtr> NewContext(const SSL_METHOD* method, const nimb::pki::IssuedCertificate& own,
                               std::string_view ca_pem) {
  SslCtxPtr ctx(SSL_CTX_new(method));
  if (!ctx) return Unexpected(nimb::pki::OpenSslError("cannot create TLS context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  Expected<nimb::pki::KeyPair> pair = nimb::pki::LoadKeyPair(own.chain_pem, own.key_pem);
  if (!pair) return Unexpected(pair.error());
  if (SSL_CTX_use_certificate(ctx.get(), pair->leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), pair->key.get()) != 1) {
    return Unexpected(nimb::pki::OpenSslError("cannot use the key pair"));
  }
  for (size_t i = 1; i < pair->certificates_der.size(); ++i) {
    Expected<nimb::pki::X509Ptr> issuer = nimb::pki::ParseCertificateDer(pair->certificates_der[i]);
    if (!issuer || SSL_CTX_add1_chain_cert(ctx.get(), issuer->get()) != 1) {
      return Unexpected(Error::New("cannot add the issuer to the chain"));
    }
  }
  std::optional<nimb::pki::PemBlock> ca_block = nimb::pki::DecodePemBlock(ca_pem);
  Expected<nimb::pki::X509Ptr> ca = ca_block ? nimb::pki::ParseCertificateDer(ca_block->bytes)
                                             : Unexpected(Error::New("no CA certificate"));
  if (!ca || X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), ca->get()) != 1) {
    return Unexpected(Error::New("cannot trust the CA"));
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // No session tickets: they serve resumption, which no fan-out does, so
  // they are not part of the floor. OpenSSL 3.0 copies the session, the
  // peer's certificate parsed again, for each one it issues.
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  return ctx;
}

double ThreadCpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Cost {
  double client_s = 0;
  double server_s = 0;
};

// One step of one side: true once its handshake is done.
bool Step(SSL* ssl, double* spent) {
  double start = ThreadCpuSeconds();
  int result = SSL_do_handshake(ssl);
  bool done = result == 1;
  if (!done) {
    int reason = SSL_get_error(ssl, result);
    if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
      *spent += ThreadCpuSeconds() - start;
      ERR_print_errors_fp(stderr);
      std::fprintf(stderr, "handshake_floor: handshake failed\n");
      std::exit(1);
    }
  }
  *spent += ThreadCpuSeconds() - start;
  return done;
}

// One handshake, the SSL objects' creation and release included.
void Handshake(SSL_CTX* client_ctx, SSL_CTX* server_ctx, Cost* cost) {
  double start = ThreadCpuSeconds();
  SslPtr client(SSL_new(client_ctx));
  // Verified against the address, as a client connecting by IP would.
  SSL_set1_host(client.get(), nullptr);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(client.get()), "127.0.0.1");
  SSL_set_connect_state(client.get());
  cost->client_s += ThreadCpuSeconds() - start;

  start = ThreadCpuSeconds();
  SslPtr server(SSL_new(server_ctx));
  SSL_set_accept_state(server.get());
  cost->server_s += ThreadCpuSeconds() - start;

  BIO* client_end = nullptr;
  BIO* server_end = nullptr;
  BIO_new_bio_pair(&client_end, 0, &server_end, 0);
  SSL_set_bio(client.get(), client_end, client_end);
  SSL_set_bio(server.get(), server_end, server_end);

  bool client_done = false;
  bool server_done = false;
  for (int step = 0; !(client_done && server_done); ++step) {
    if (step == kMaxStepsPerHandshake) {
      std::fprintf(stderr, "handshake_floor: handshake did not finish\n");
      std::exit(1);
    }
    if (!client_done) client_done = Step(client.get(), &cost->client_s);
    if (!server_done) server_done = Step(server.get(), &cost->server_s);
  }

  start = ThreadCpuSeconds();
  client.reset();
  cost->client_s += ThreadCpuSeconds() - start;
  start = ThreadCpuSeconds();
  server.reset();
  cost->server_s += ThreadCpuSeconds() - start;
}

}  // namespace

int main(int argc, char** argv) {
  int handshakes = argc > 1 ? std::atoi(argv[1]) : kDefaultHandshakes;
  if (handshakes <= 0) {
    std::fprintf(stderr, "usage: handshake_floor [HANDSHAKES]\n");
    return 2;
  }
  Expected<Identity> identity = GenerateIdentity();
  if (!identity) {
    std::fprintf(stderr, "handshake_floor: %s\n", identity.error().message().c_str());
    return 1;
  }
  Expected<SslCtxPtr> client_ctx =
      NewContext(TLS_client_method(), identity->client, identity->ca_pem);
  Expected<SslCtxPtr> server_ctx =
      client_ctx ? NewContext(TLS_server_method(), identity->server, identity->ca_pem)
                 : Unexpected(client_ctx.error());
  if (!server_ctx) {
    std::fprintf(stderr, "handshake_floor: %s\n", server_ctx.error().message().c_str());
    return 1;
  }
  Cost warmup;
  for (int i = 0; i < kWarmupHandshakes; ++i) {
    Handshake(client_ctx->get(), server_ctx->get(), &warmup);
  }
  Cost cost;
  for (int i = 0; i < handshakes; ++i) Handshake(client_ctx->get(), server_ctx->get(), &cost);
  std::printf("%.3f %.3f\n", cost.client_s * 1000 / handshakes, cost.server_s * 1000 / handshakes);
  return 0;
}
