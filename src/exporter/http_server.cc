/*
 * Serves small bodiless HTTP requests with coroutines on one I/O thread, while the handler runs on
 * a thread pool so that a slow answer does not hold up other connections. Listen binds the socket,
 * so address() is usable before Serve begins. Serve then accepts connections, each with its own
 * session that reads, hands over and answers one request after another, and it blocks until its
 * context ends. The acceptor and the sessions share a connection count that enforces the limit.
 */
#include "src/exporter/http_server.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <thread>
#include <utility>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"

namespace nimb::exporter {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

Expected<tcp::endpoint> ParseAddress(const std::string& address) {
  // The last colon is the separator, so "[::1]:9100" splits into "[::1]" and "9100", and the
  // brackets are taken off next.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Unexpected(Error::New("missing port"));
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = 0;
  if (!absl::SimpleAtoi(address.substr(colon + 1), &port) || port < 0 || port > 65535) {
    return Unexpected(Error::New("invalid port"));
  }
  boost::system::error_code ec;
  // Only literal addresses are accepted; a name such as "localhost" is an error, since nothing is
  // resolved here.
  asio::ip::address ip = asio::ip::make_address(host, ec);
  if (ec) return Unexpected(Error::New(absl::StrCat("invalid IP address \"", host, "\"")));
  return tcp::endpoint(ip, static_cast<unsigned short>(port));
}

// The answer to a request that could not be read, or none when the
// connection is just to be closed.
std::optional<HttpResponse> ReadFailure(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return TextResponse(431, "request header too large");
  // The parser is made for an empty body, so a request that brings one fails to parse with such an
  // error.
  if (ec == http::error::unexpected_body || ec == http::error::body_limit) {
    return TextResponse(413, "a request carries no body");
  }
  // The peer has gone, stayed silent too long or the operation was cancelled, so no answer is due.
  if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
      ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
    return std::nullopt;
  }
  return TextResponse(400, "malformed request");
}

}  // namespace

struct HttpServer::State {
  // The hint of 1 promises that a single thread runs this context, as Serve does. It is declared
  // before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::atomic<int> connections = 0;
};

HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpServer::~HttpServer() = default;

Expected<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& address) {
  auto fail = [&](const std::string& why) {
    return Unexpected(Error::New(absl::StrCat("listen on ", address, ": ", why)));
  };
  Expected<tcp::endpoint> endpoint = ParseAddress(address);
  if (!endpoint) return fail(endpoint.error().message());
  auto state = std::make_unique<State>();
  boost::system::error_code ec;
  state->acceptor.open(endpoint->protocol(), ec);
  // Each step runs only if the one before succeeded, so ec keeps the first failure. reuse_address
  // lets a restarted server bind while old connections linger in TIME_WAIT.
  if (!ec) state->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(*endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

std::string HttpServer::address() const {
  // Asks the socket rather than repeating the argument, so a server told to use port 0 reports the
  // port it really got.
  const tcp::endpoint endpoint = state_->acceptor.local_endpoint();
  const asio::ip::address ip = endpoint.address();
  return ip.is_v6() ? absl::StrCat("[", ip.to_string(), "]:", endpoint.port())
                    : absl::StrCat(ip.to_string(), ":", endpoint.port());
}

namespace {

http::response<http::string_body> Encode(const HttpResponse& answer, bool head, unsigned version,
                                         bool keep_alive) {
  http::response<http::string_body> response(static_cast<http::status>(answer.status), version);
  response.set(http::field::content_type, answer.content_type);
  if (answer.status == 405) response.set(http::field::allow, "GET, HEAD");
  response.body() = answer.body;
  response.keep_alive(keep_alive);
  // Sets Content-Length from the body, so the body may be cleared only afterwards: an answer to
  // HEAD then states the same length as one to GET but carries no bytes.
  response.prepare_payload();
  if (head) response.body().clear();
  return response;
}

awaitable<void> Session(tcp::socket socket, asio::thread_pool& pool, const Handler& handler,
                        std::atomic<int>& connections) {
  beast::tcp_stream stream(std::move(socket));
  // Lives as long as the connection, because a read may already have taken in the start of the
  // next request.
  beast::flat_buffer buffer(kMaxHeaderBytes);
  for (;;) {
    // A parser serves one message only, so every round needs a new one.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    stream.expires_after(std::chrono::milliseconds(absl::ToInt64Milliseconds(kReadTimeout)));
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (std::optional<HttpResponse> failure = ReadFailure(ec)) {
        // The connection closes after this answer, because after a failed parse there is no
        // telling where the next request would begin.
        auto response = Encode(*failure, false, 11, false);
        co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, ec));
      }
      break;
    }
    const http::request<http::empty_body>& message = parser.get();
    HttpRequest request{.method = std::string(message.method_string()),
                        .target = std::string(message.target()),
                        .scrape_timeout = std::nullopt};
    if (auto it = message.find("X-Prometheus-Scrape-Timeout-Seconds"); it != message.end()) {
      request.scrape_timeout = std::string(it->value());
    }
    // The read deadline must not run on while the handler works.
    stream.expires_never();
    // The session is suspended while the handler runs on a pool thread and resumes on the I/O
    // thread. Capturing by reference works because `request` stays in the suspended frame.
    HttpResponse answer = co_await asio::co_spawn(
        pool, [&]() -> awaitable<HttpResponse> { co_return handler(request); }, use_awaitable);
    // `message` refers into the parser, so it can be used only within this round.
    const bool keep_alive = message.keep_alive();
    auto response =
        Encode(answer, message.method() == http::verb::head, message.version(), keep_alive);
    stream.expires_after(std::chrono::milliseconds(absl::ToInt64Milliseconds(kReadTimeout)));
    co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, ec));
    if (ec || !keep_alive) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  --connections;
}

awaitable<void> Accept(tcp::acceptor& acceptor, asio::thread_pool& pool, const Handler& handler,
                       std::atomic<int>& connections) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    // Checking and then incrementing needs no lock: acceptor and sessions both change the count on
    // the single I/O thread.
    if (connections >= kMaxConnections) continue;  // the socket closes here
    ++connections;
    asio::co_spawn(acceptor.get_executor(), Session(std::move(socket), pool, handler, connections),
                   asio::detached);
  }
}

}  // namespace

void HttpServer::Serve(const Context& ctx, int handler_threads, const Handler& handler,
                       const std::function<void()>& every_minute) {
  // Handlers may run on several of these threads at once, so the handler must allow concurrent
  // calls.
  asio::thread_pool pool(handler_threads);
  asio::co_spawn(state_->io, Accept(state_->acceptor, pool, handler, state_->connections),
                 asio::detached);
  std::thread io_thread([this] { state_->io.run(); });
  while (!ctx.WaitFor(absl::Minutes(1))) every_minute();
  // The I/O stops first, so no session can hand over further work; the pool is then joined, which
  // waits for handlers still running. Their answers are no longer sent.
  state_->io.stop();
  io_thread.join();
  pool.join();
}

}  // namespace nimb::exporter
