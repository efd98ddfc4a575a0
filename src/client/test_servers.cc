/*
 * Runs real servers inside the test process, so that client code can be tested over actual
 * sockets. MachineServer hosts a MachineService whose handlers record themselves through Enter and
 * Leave, which feeds the counters and WaitForCalls. Tls12OnlyServer runs its own accept loop on
 * one thread, on a socket from ListenOnLoopback. Both servers listen once constructed and stop in
 * their destructors. ServerConnections and SocketDir support tests over Unix sockets.
 */
#include "src/client/test_servers.h"

#include <arpa/inet.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "absl/time/clock.h"

namespace nimb::client::testing {
namespace {

using machine::v1alpha1::MachineStatus;

constexpr absl::Duration kPollInterval = absl::Milliseconds(5);

// Polls, as a synchronous handler has no call that blocks until cancellation. An expired deadline
// and a server shutdown count as cancellation too.
void WaitUntilCancelled(grpc::ServerContext* context) {
  while (!context->IsCancelled()) absl::SleepFor(kPollInterval);
}

}  // namespace

// Notifying under mu_, after the increment of calls_, means a waiter either sees the new count
// when it tests its condition or is already waiting and gets woken.
void MachineService::Enter() {
  ++calls_;
  std::lock_guard<std::mutex> lock(mu_);
  ++in_flight_;
  // Compare and store cannot interleave with another call's, because mu_ is held. The atomic type
  // is for max_in_flight(), which reads without the lock.
  if (in_flight_ > max_in_flight_) max_in_flight_ = in_flight_;
  started_.notify_all();
}

void MachineService::Leave() {
  std::lock_guard<std::mutex> lock(mu_);
  --in_flight_;
}

bool MachineService::WaitForCalls(int n) {
  std::unique_lock<std::mutex> lock(mu_);
  // Counts calls started, including those already finished, so it returns at once if `n` was
  // reached earlier.
  return started_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_ >= n; });
}

grpc::Status MachineService::GetStatus(grpc::ServerContext* context,
                                       const machine::v1alpha1::GetStatusRequest*,
                                       machine::v1alpha1::GetStatusResponse* response) {
  Enter();
  if (behaviour_.hang) {
    WaitUntilCancelled(context);
  } else {
    // Runs its full length even if the client gives up, so the call stays in flight until then.
    absl::SleepFor(behaviour_.delay);
  }
  response->mutable_status()->set_hostname(behaviour_.hostname);
  Leave();
  return grpc::Status::OK;
}

grpc::Status MachineService::Reboot(grpc::ServerContext*, const machine::v1alpha1::RebootRequest*,
                                    machine::v1alpha1::RebootResponse*) {
  // Counted before failing, so a test can tell how often a client sent the request.
  Enter();
  Leave();
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "machine is busy");
}

grpc::Status MachineService::WatchStatus(
    grpc::ServerContext* context, const machine::v1alpha1::WatchStatusRequest*,
    grpc::ServerWriter<machine::v1alpha1::WatchStatusResponse>* writer) {
  Enter();
  for (int i = 0; i < 2; ++i) {
    machine::v1alpha1::WatchStatusResponse update;
    update.mutable_status()->set_hostname(behaviour_.hostname);
    writer->Write(update);
  }
  WaitUntilCancelled(context);
  Leave();
  return grpc::Status::OK;
}

MachineServer::MachineServer(const std::vector<std::string>& addresses,
                             std::shared_ptr<grpc::ServerCredentials> credentials,
                             Behaviour behaviour)
    : service_(std::move(behaviour)) {
  grpc::ServerBuilder builder;
  // Sized up front because the builder keeps pointers to the elements and fills them in
  // BuildAndStart; growing the vector in between would leave them dangling.
  std::vector<int> ports(addresses.size());
  for (size_t i = 0; i < addresses.size(); ++i) {
    builder.AddListeningPort(addresses[i], credentials, &ports[i]);
  }
  builder.RegisterService(&service_);
  server_ = builder.BuildAndStart();
  if (server_ == nullptr) throw std::runtime_error("test server did not start");
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (!addresses[i].starts_with("unix:")) {
      port_ = ports[i];
      break;
    }
  }
}

// Without a deadline, Shutdown would wait for handlers that themselves wait for cancellation.
MachineServer::~MachineServer() {
  // Calls still waiting for cancellation are cancelled by the deadline.
  server_->Shutdown(std::chrono::system_clock::now());
}

std::shared_ptr<grpc::ServerCredentials> TlsServerCredentials(const std::string& chain_pem,
                                                              const std::string& key_pem,
                                                              const std::string& client_ca_pem) {
  grpc::SslServerCredentialsOptions options(
      client_ca_pem.empty() ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                            : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_root_certs = client_ca_pem;
  // The pair takes the private key first, the reverse of this function's parameters.
  options.pem_key_cert_pairs.push_back({key_pem, chain_pem});
  return grpc::SslServerCredentials(options);
}

Tls12OnlyServer::Tls12OnlyServer(const std::string& chain_pem, const std::string& key_pem) {
  context_ = SSL_CTX_new(TLS_server_method());
  BIO* cert_bio = BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  // The null checks come first, so the calls after them never receive a null context, certificate
  // or key.
  bool ok = context_ != nullptr && cert != nullptr && key != nullptr &&
            SSL_CTX_use_certificate(context_, cert) == 1 &&
            SSL_CTX_use_PrivateKey(context_, key) == 1 &&
            SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(context_, TLS1_2_VERSION) == 1;
  // The context holds its own references to the certificate and key, so these can be released on
  // success and failure alike.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (!ok) throw std::runtime_error("TLS 1.2 server: bad certificate or key");

  // The listener must exist before the thread starts, since Serve reads listener_ without a lock.
  listener_ = ListenOnLoopback("TLS 1.2 server", port_);
  thread_ = std::thread([this] { Serve(); });
}

// The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
// back. If socket() fails, bind fails on the -1 and the same error path is taken.
int ListenOnLoopback(const std::string& who, int& port) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    // Checked after accept returns, since the destructor's shutdown is what unblocks it; a
    // connection that arrives at that moment is closed uncounted.
    if (stopping_) {
      if (connection >= 0) close(connection);
      return;
    }
    if (connection < 0) continue;
    // Counted before the handshake, so a client that refuses TLS 1.2 is included.
    ++connections_;
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, connection);
    // The result is ignored because the connection is closed whether or not the handshake
    // succeeds.
    SSL_accept(ssl);
    SSL_free(ssl);
    // SSL_free leaves a descriptor given to SSL_set_fd open, so it is closed here.
    close(connection);
  }
}

// The flag must be set before the wake-up, or Serve would go back to accepting. Joining before the
// close keeps the thread from using a closed descriptor or context.
Tls12OnlyServer::~Tls12OnlyServer() {
  stopping_ = true;
  // Wakes the blocked accept.
  shutdown(listener_, SHUT_RDWR);
  thread_.join();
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
    std::istringstream fields(line);
    // Declared afresh for each line, so a socket without a path leaves socket_path empty instead
    // of keeping the previous one.
    std::string num, refs, protocol, flags, type, state, inode, socket_path;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> socket_path;
    if (state == "03" && socket_path == path) ++count;
  }
  return count;
}

SocketDir::SocketDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "nimb-client-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so afterwards `pattern` holds the name of the new
  // directory.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create socket dir");
  path_ = pattern;
}

SocketDir::~SocketDir() { std::filesystem::remove_all(path_); }

}  // namespace nimb::client::testing
