// The exporter's HTTP surface as plain values: Route reads a request's
// method, path and query, refuses what it cannot serve with the right 4xx
// and a one-line reason, and hands the rest to the Routes it is given,
// which tests replace.
//
// Thread-safety: Route is a pure function of its arguments; Routes
// implementations say their own.
#ifndef NIMB_EXPORTER_ROUTES_H_
#define NIMB_EXPORTER_ROUTES_H_

#include <optional>
#include <string>

#include "absl/time/time.h"
#include "src/client/fleet.h"

namespace nimb::exporter {

// The longest query /probe accepts; a longer one is refused with 414.
inline constexpr size_t kMaxQueryBytes = 1024;
// A probe's deadline without the scrape timeout header.
inline constexpr absl::Duration kDefaultProbeTimeout = absl::Seconds(10);
// What a probe leaves of the scrape timeout for its answer to travel.
inline constexpr absl::Duration kScrapeTimeoutMargin = absl::Milliseconds(500);

struct HttpRequest {
  std::string method;
  std::string target;                         // the path with its query
  std::optional<std::string> scrape_timeout;  // X-Prometheus-Scrape-Timeout-Seconds
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

// A one-line text answer.
HttpResponse TextResponse(int status, std::string line);

class Routes {
 public:
  virtual ~Routes() = default;
  // GET /probe: `target` of `target.context`, within `timeout`.
  virtual HttpResponse Probe(const client::ContextTarget& target, absl::Duration timeout) = 0;
  // GET /targets.
  virtual HttpResponse Targets() = 0;
  // GET /metrics.
  virtual HttpResponse OwnMetrics() = 0;
};

// Serves `request`: /probe, /targets, /metrics and / for GET and HEAD (the
// server drops the body of HEAD), 405 for another method, 404 for another
// path, 400 for a missing, repeated or unknown parameter of /probe or a
// scrape timeout that is not a positive number, 414 for a query over
// kMaxQueryBytes. A probe's timeout is the scrape timeout less
// kScrapeTimeoutMargin (kDefaultProbeTimeout without the header), at most
// `max_timeout`.
HttpResponse Route(Routes& routes, const HttpRequest& request, absl::Duration max_timeout);

}  // namespace nimb::exporter

#endif  // NIMB_EXPORTER_ROUTES_H_
