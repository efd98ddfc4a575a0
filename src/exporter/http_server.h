// HttpServer serves HTTP/1.1 on one listening TCP socket with a bounded
// thread model: one thread reads and writes every connection, and the
// requests are answered on a fixed pool of handler threads. Whatever a
// client sends, the memory of a connection stays bounded: a request's
// header is limited to kMaxHeaderBytes (431), a request may carry no body
// (413), a request not read within kReadTimeout closes its connection, and
// connections beyond kMaxConnections are closed as they are accepted.
//
// Thread-safety: Serve runs on one thread; the handler is called from the
// pool's threads, several at once.
#ifndef NIMB_EXPORTER_HTTP_SERVER_H_
#define NIMB_EXPORTER_HTTP_SERVER_H_

#include <functional>
#include <memory>
#include <string>

#include "absl/time/time.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/exporter/routes.h"

namespace nimb::exporter {

inline constexpr size_t kMaxHeaderBytes = 8 * 1024;
inline constexpr absl::Duration kReadTimeout = absl::Seconds(10);
inline constexpr int kMaxConnections = 256;

using Handler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
 public:
  // Binds `address` (HOST:PORT, [IPV6]:PORT; port 0 for a free one) and
  // listens; fails with "listen on ADDRESS: ...".
  static Expected<std::unique_ptr<HttpServer>> Listen(const std::string& address);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The address it listens on, with the port it got.
  std::string address() const;

  // Answers requests with `handler` on `handler_threads` threads, calling
  // `every_minute` on the calling thread once a minute, until `ctx` ends;
  // then closes every connection and returns.
  void Serve(const Context& ctx, int handler_threads, const Handler& handler,
             const std::function<void()>& every_minute);

 private:
  struct State;
  explicit HttpServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace nimb::exporter

#endif  // NIMB_EXPORTER_HTTP_SERVER_H_
