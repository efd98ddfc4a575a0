// Machines that misbehave, for tests of how the client copes: below gRPC, a
// loopback TCP server whose connections are handled by hand (one that never
// answers the TLS handshake, one that stalls after it, a proxy that cuts its
// connections with a TCP reset); above it, fake machines whose answers no
// correct server sends (floods of log entries, messages that do not
// decode).
//
// Thread-safety: LoopbackServer runs each connection's handler on a thread
// of its own; its flags may be set and read from any thread. The fake
// machines are as FakeMachine.
#ifndef NIMB_TESTING_MISBEHAVING_SERVERS_H_
#define NIMB_TESTING_MISBEHAVING_SERVERS_H_

#include <grpcpp/security/server_credentials.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/pki/certificates.h"
#include "src/testing/fake_machine.h"

namespace nimb::testing {

// A TCP listener on the loopback interface that runs `handler` on its own
// thread for each accepted connection. Handlers poll `stopping()` and
// `reset()` and return soon after either is set.
class LoopbackServer {
 public:
  using Handler = std::function<void(int connection, LoopbackServer& server)>;

  // Throws std::runtime_error when it cannot listen.
  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  bool stopping() const { return stopping_; }
  bool reset() const { return reset_; }
  // Makes every handler drop its connection with a TCP reset.
  void ResetConnections() { reset_ = true; }

  // Waits up to 50 ms for `fd` to become readable; false if it did not or
  // the server is stopping or resetting.
  bool WaitReadable(int fd) const;

  // Makes the closing of `fd` a reset instead of an orderly end.
  static void AbortOnClose(int fd);

 private:
  void Accept();

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> reset_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor only until it ends
};

// Accepts TCP and then says nothing, so the TLS handshake never completes.
void HoldSilently(int connection, LoopbackServer& server);

using SslCtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// A TLS server context that offers HTTP/2, so that gRPC accepts the
// handshake, but that never speaks HTTP/2 afterwards. Throws
// std::runtime_error when `identity` does not load.
SslCtxPtr HandshakeOnlyContext(const pki::IssuedCertificate& identity);

// Completes the TLS handshake with `context` and then stalls: reads
// whatever arrives and never answers.
LoopbackServer::Handler StallAfterHandshake(SSL_CTX* context);

// Forwards each connection to 127.0.0.1:`upstream_port` until the server
// resets its connections, which the client then sees as a TCP reset
// mid-call.
LoopbackServer::Handler ProxyTo(int upstream_port);

// How a log service sends its entries.
enum class Pace {
  kFullSpeed,  // as fast as the client takes them
  kPaced,      // at most about 50 MB/s, so that gRPC need not buffer ahead
  kHeld,       // at full speed, then the stream stays open until the call ends
};

// Line `index` of a log whose lines are `width` bytes wide: "entry 7 xxx...".
std::string LogLine(int index, size_t width);

// A machine on a free loopback port whose log has `entries` numbered lines
// (LogLine) of `width` bytes each.
std::unique_ptr<FakeMachine> ServeLogs(std::shared_ptr<grpc::ServerCredentials> credentials,
                                       int entries, size_t width, Pace pace);

// A machine on a free loopback port that answers with wire bytes as given,
// so that answers no correct server would send can be crafted: `messages`
// are the one answer of GetStatus (the first), and the stream of Logs,
// which then ends normally.
std::unique_ptr<FakeMachine> ServeRaw(std::shared_ptr<grpc::ServerCredentials> credentials,
                                      std::vector<std::string> messages);

// A GetStatus answer in wire form whose host name holds bytes that are not
// UTF-8, which a text field may not carry.
std::string StatusWithInvalidUtf8();

// A Logs message in wire form with the entry `data`.
std::string LogMessage(const std::string& data);

}  // namespace nimb::testing

#endif  // NIMB_TESTING_MISBEHAVING_SERVERS_H_
