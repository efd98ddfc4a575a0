/*
 * Runs test servers at two levels. LoopbackServer accepts raw TCP connections and runs the handler
 * on a thread for each, and the handlers' loops keep checking the stopping flag so that the
 * destructor can join those threads. The handlers defined here stay silent, stall after a TLS
 * handshake, or relay bytes to another port. Above that, ServeLogs and ServeRaw script a
 * FakeMachine's replies through gRPC, and the last two functions build wire bytes of the sort
 * ServeRaw sends.
 */
#include "src/testing/misbehaving_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "diagnostics/v1alpha1/diagnostics.pb.h"
#include "machine/v1alpha1/machine.pb.h"
#include "src/testing/servers.h"

namespace nimb::testing {
namespace {

constexpr char kAnyLoopbackPort[] = "127.0.0.1:0";

}  // namespace

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  listener_ = ListenOnLoopback("loopback server", port_);
  acceptor_ = std::thread([this] { Accept(); });
}

LoopbackServer::~LoopbackServer() {
  // Set before shutdown wakes the blocked accept4, so that the acceptor returns instead of
  // retrying. Joining it first means that nothing appends to connections_ during the loop below,
  // and closing the listener last keeps its descriptor number from being reused while accept4 may
  // still need it.
  stopping_ = true;
  shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  for (std::thread& connection : connections_) connection.join();
  close(listener_);
}

bool LoopbackServer::WaitReadable(int fd) const {
  pollfd p{fd, POLLIN, 0};
  // poll also returns 1 for a hang-up or an error, which the caller's next read then reports.
  return !stopping() && !reset() && poll(&p, 1, 50) == 1;
}

void LoopbackServer::AbortOnClose(int fd) {
  // Lingering switched on with a timeout of zero makes close discard unsent data and send RST
  // instead of FIN.
  linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
}

void LoopbackServer::Accept() {
  while (true) {
    int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (stopping_) {
      if (connection >= 0) close(connection);
      return;
    }
    if (connection < 0) continue;
    connections_.emplace_back([this, connection] {
      handler_(connection, *this);
      // The descriptor belongs to this thread, so a handler must leave it open.
      close(connection);
    });
  }
}

void HoldSilently(int connection, LoopbackServer& server) {
  char buffer[4096];
  while (!server.stopping()) {
    if (server.WaitReadable(connection) && read(connection, buffer, sizeof(buffer)) <= 0) return;
  }
}

SslCtxPtr HandshakeOnlyContext(const pki::IssuedCertificate& identity) {
  SslCtxPtr context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  BIO* chain = BIO_new_mem_buf(identity.chain_pem.data(), -1);
  BIO* key = BIO_new_mem_buf(identity.key_pem.data(), -1);
  X509* certificate = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr);
  EVP_PKEY* private_key = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
  bool ok = SSL_CTX_use_certificate(context.get(), certificate) == 1 &&
            SSL_CTX_use_PrivateKey(context.get(), private_key) == 1;
  X509_free(certificate);
  EVP_PKEY_free(private_key);
  BIO_free(chain);
  BIO_free(key);
  if (!ok) throw std::runtime_error("handshake-only server: bad certificate");
  SSL_CTX_set_alpn_select_cb(
      context.get(),
      [](SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
         unsigned int in_length, void*) {
        // ALPN wire form: the length 2, then the two bytes of h2. On a match `selected` points
        // into this array, which is static so that it outlives the callback.
        static const unsigned char kH2[] = {2, 'h', '2'};
        unsigned char* selected = nullptr;
        if (SSL_select_next_proto(&selected, out_length, kH2, sizeof(kH2), in, in_length) !=
            OPENSSL_NPN_NEGOTIATED) {
          return SSL_TLSEXT_ERR_ALERT_FATAL;
        }
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  return context;
}

LoopbackServer::Handler StallAfterHandshake(SSL_CTX* context) {
  // Only the raw pointer is captured, so the context must stay alive while the server can still
  // accept connections.
  return [context](int connection, LoopbackServer& server) {
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, connection);
    if (SSL_accept(ssl) == 1) {
      char buffer[4096];
      while (!server.stopping()) {
        if (server.WaitReadable(connection) && SSL_read(ssl, buffer, sizeof(buffer)) <= 0) break;
      }
    }
    SSL_free(ssl);
  };
}

LoopbackServer::Handler ProxyTo(int upstream_port) {
  return [upstream_port](int connection, LoopbackServer& server) {
    int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(upstream_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(upstream);
      return;
    }
    char buffer[65536];
    bool open = true;
    while (open && !server.stopping() && !server.reset()) {
      pollfd ends[2] = {{connection, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (poll(ends, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (ends[i].revents == 0) continue;
        ssize_t n = read(ends[i].fd, buffer, sizeof(buffer));
        int to = ends[1 - i].fd;
        open = n > 0 && write(to, buffer, static_cast<size_t>(n)) == n;
      }
    }
    // Must precede the close in Accept's thread, which then sends the reset.
    if (server.reset()) LoopbackServer::AbortOnClose(connection);
    close(upstream);
  };
}

std::string LogLine(int index, size_t width) {
  std::string line = absl::StrCat("entry ", index, " ");
  // The width is a minimum: LogLine(7, 10) gives "entry 7 xx", while LogLine(7, 3) keeps all 8
  // bytes of its prefix.
  line.resize(std::max(width, line.size()), 'x');
  return line;
}

std::unique_ptr<FakeMachine> ServeLogs(std::shared_ptr<grpc::ServerCredentials> credentials,
                                       int entries, size_t width, Pace pace) {
  auto machine = std::make_unique<FakeMachine>(std::vector<std::string>{kAnyLoopbackPort},
                                               std::move(credentials));
  machine->On("Logs", [entries, width, pace](Call& call) {
    diagnostics::v1alpha1::LogsResponse response;
    for (int i = 0; i < entries; ++i) {
      response.mutable_entry()->set_data(LogLine(i, width));
      if (!call.Write(response)) return grpc::Status::CANCELLED;
      // Pauses after entries 9, 19, 29 and so on. With lines of 1000 bytes that is 10,000 bytes
      // per 200 microseconds or more, hence at most 50 MB/s.
      if (pace == Pace::kPaced && i % 10 == 9) absl::SleepFor(absl::Microseconds(200));
    }
    if (pace == Pace::kHeld) call.WaitUntilCancelled();
    return grpc::Status::OK;
  });
  return machine;
}

std::unique_ptr<FakeMachine> ServeRaw(std::shared_ptr<grpc::ServerCredentials> credentials,
                                      std::vector<std::string> messages) {
  auto machine = std::make_unique<FakeMachine>(std::vector<std::string>{kAnyLoopbackPort},
                                               std::move(credentials));
  // The first On, with its copy of the first message, is evaluated before the vector is moved into
  // the second. An empty vector makes at(0) throw.
  machine->On("GetStatus", Reply{.messages = {messages.at(0)}})
      .On("Logs", Reply{.messages = std::move(messages)});
  return machine;
}

std::string StatusWithInvalidUtf8() {
  machine::v1alpha1::GetStatusResponse response;
  response.mutable_status()->set_hostname("host@@@@");
  std::string wire = response.SerializeAsString();
  // Patched after serialising, four bytes for four, so that the length prefixes still hold.
  wire.replace(wire.find("@@@@"), 4, "\xff\xfe\xc0\x80");
  return wire;
}

std::string LogMessage(const std::string& data) {
  diagnostics::v1alpha1::LogsResponse response;
  response.mutable_entry()->set_data(data);
  return response.SerializeAsString();
}

}  // namespace nimb::testing
