// Server-side pieces for tests of connections: TLS server credentials, a
// TLS server that speaks nothing newer than TLS 1.2, a loopback listener,
// and the count of a Unix socket's open connections.
//
// Thread-safety: the TLS 1.2 server serves on its own thread; its counter
// may be read from the test's thread at any time.
#ifndef NIMB_TESTING_SERVERS_H_
#define NIMB_TESTING_SERVERS_H_

#include <grpcpp/security/server_credentials.h>
#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace nimb::testing {

// TLS with the given certificate chain and key; with a client CA the server
// requires and verifies client certificates.
std::shared_ptr<grpc::ServerCredentials> TlsServerCredentials(
    const std::string& chain_pem, const std::string& key_pem,
    const std::string& client_ca_pem = "");

// Accepts TCP connections on 127.0.0.1 and completes TLS handshakes only
// with TLS 1.2.
class Tls12OnlyServer {
 public:
  Tls12OnlyServer(const std::string& chain_pem, const std::string& key_pem);
  ~Tls12OnlyServer();

  int port() const { return port_; }
  // Connections accepted so far.
  int connections() const { return connections_; }

 private:
  void Serve();

  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A TCP socket listening on a free loopback port, which is stored in `port`.
// Throws std::runtime_error naming `who` when it cannot listen.
int ListenOnLoopback(const std::string& who, int& port);

// Connections that the server listening on the Unix socket at `path` has
// accepted and not yet closed, as the kernel lists them.
int ServerConnections(const std::string& path);

}  // namespace nimb::testing

#endif  // NIMB_TESTING_SERVERS_H_
