// In-process servers for the connection layer's tests: a machine API server
// over TCP and Unix sockets, plaintext or TLS, that counts the calls it
// serves, and a TLS server that speaks nothing newer than TLS 1.2.
//
// Thread-safety: servers serve on their own threads; their counters may be
// read from the test's thread at any time.
#ifndef NIMB_CLIENT_TEST_SERVERS_H_
#define NIMB_CLIENT_TEST_SERVERS_H_

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "machine/v1alpha1/machine.grpc.pb.h"

namespace nimb::client::testing {

// How the machine service answers.
struct Behaviour {
  std::string hostname = "machine";
  absl::Duration delay = absl::ZeroDuration();  // before GetStatus answers
  bool hang = false;  // GetStatus waits until the call is cancelled or expires
};

// GetStatus answers with `hostname`; Reboot fails with FAILED_PRECONDITION
// "machine is busy"; WatchStatus sends two statuses, then waits until the
// call ends.
class MachineService final : public machine::v1alpha1::MachineService::Service {
 public:
  explicit MachineService(Behaviour behaviour) : behaviour_(std::move(behaviour)) {}

  grpc::Status GetStatus(grpc::ServerContext* context,
                         const machine::v1alpha1::GetStatusRequest* request,
                         machine::v1alpha1::GetStatusResponse* response) override;
  grpc::Status Reboot(grpc::ServerContext* context, const machine::v1alpha1::RebootRequest* request,
                      machine::v1alpha1::RebootResponse* response) override;
  grpc::Status WatchStatus(
      grpc::ServerContext* context, const machine::v1alpha1::WatchStatusRequest* request,
      grpc::ServerWriter<machine::v1alpha1::WatchStatusResponse>* writer) override;

  int calls() const { return calls_; }
  int max_in_flight() const { return max_in_flight_; }
  // Blocks until at least `n` calls have started, for at most 10 seconds;
  // false on timeout.
  bool WaitForCalls(int n);

 private:
  void Enter();
  void Leave();

  const Behaviour behaviour_;
  std::mutex mu_;
  std::condition_variable started_;
  std::atomic<int> calls_{0};
  std::atomic<int> max_in_flight_{0};
  int in_flight_ = 0;  // guarded by mu_
};

class MachineServer {
 public:
  // Listens on each address: "127.0.0.1:0" picks a free port,
  // "unix:/path" a socket.
  MachineServer(const std::vector<std::string>& addresses,
                std::shared_ptr<grpc::ServerCredentials> credentials, Behaviour behaviour = {});
  ~MachineServer();

  // The port picked for the first TCP address.
  int port() const { return port_; }
  MachineService& service() { return service_; }

 private:
  MachineService service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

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

// A fresh directory for Unix sockets, removed with its contents at the end.
class SocketDir {
 public:
  SocketDir();
  ~SocketDir();
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace nimb::client::testing

#endif  // NIMB_CLIENT_TEST_SERVERS_H_
