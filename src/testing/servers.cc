/*
 * Gives connection tests their server side: gRPC TLS credentials, an OpenSSL server pinned to TLS
 * 1.2, and a count of the connections a Unix socket's listener has accepted. The pinned server
 * prepares its context and listener in the constructor before its thread starts, so Serve finds
 * both ready. After that the two threads share the atomic stop flag and connection counter.
 */
#include "src/testing/servers.h"

#include <arpa/inet.h>
#include <grpcpp/security/server_credentials.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace nimb::testing {
std::shared_ptr<grpc::ServerCredentials> TlsServerCredentials(const std::string& chain_pem,
                                                              const std::string& key_pem,
                                                              const std::string& client_ca_pem) {
  grpc::SslServerCredentialsOptions options(
      client_ca_pem.empty() ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                            : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_root_certs = client_ca_pem;
  // The pair takes the key first and the chain second, the reverse of this function's parameters.
  options.pem_key_cert_pairs.push_back({key_pem, chain_pem});
  return grpc::SslServerCredentials(options);
}

Tls12OnlyServer::Tls12OnlyServer(const std::string& chain_pem, const std::string& key_pem) {
  context_ = SSL_CTX_new(TLS_server_method());
  BIO* cert_bio = BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  // The chain stops at the first failure, so the later calls never get a null context, certificate
  // or key.
  bool ok = context_ != nullptr && cert != nullptr && key != nullptr &&
            SSL_CTX_use_certificate(context_, cert) == 1 &&
            SSL_CTX_use_PrivateKey(context_, key) == 1 &&
            SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(context_, TLS1_2_VERSION) == 1;
  // The context took its own references, so the local ones are dropped on success and failure
  // alike.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (!ok) throw std::runtime_error("TLS 1.2 server: bad certificate or key");

  listener_ = ListenOnLoopback("TLS 1.2 server", port_);
  thread_ = std::thread([this] { Serve(); });
}

int ListenOnLoopback(const std::string& who, int& port) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which makes bind pick a free one; getsockname then writes the choice
  // back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listener);
    throw std::runtime_error(who + ": cannot listen");
  }
  port = ntohs(address.sin_port);
  return listener;
}

void Tls12OnlyServer::Serve() {
  while (true) {
    int connection = accept(listener_, nullptr, nullptr);
    // Tested before the result, because a shut-down listener makes accept fail and the retry below
    // would spin.
    if (stopping_) {
      if (connection >= 0) close(connection);
      return;
    }
    if (connection < 0) continue;
    // Counted before the handshake, so a client refused for its TLS version counts too.
    ++connections_;
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, connection);
    SSL_accept(ssl);
    SSL_free(ssl);
    close(connection);
  }
}

Tls12OnlyServer::~Tls12OnlyServer() {
  stopping_ = true;
  // Wakes the blocked accept.
  shutdown(listener_, SHUT_RDWR);
  thread_.join();
  // Closed only after the join, since the number could otherwise be reused while Serve still
  // accepts on it.
  close(listener_);
  SSL_CTX_free(context_);
}

int ServerConnections(const std::string& path) {
  // Lines of "Num RefCount Protocol Flags Type St Inode Path"; a socket
  // that a listener accepted carries the listener's path, and state 03 is
  // connected (the listener itself is 01).
  std::ifstream table("/proc/net/unix");
  int count = 0;
  for (std::string line; std::getline(table, line);) {
    // The table's heading line yields "St" as its state and so is not counted.
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, socket_path;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> socket_path;
    if (state == "03" && socket_path == path) ++count;
  }
  return count;
}

}  // namespace nimb::testing
