/*
 * Maps a request to a response by method, path and query. Route checks the method, splits the
 * target at the first '?' and passes /probe to ProbeRoute; the other paths refuse a query before
 * they are matched. ProbeRoute decodes the parameters and settles the timeout before it calls
 * Routes::Probe, so a refused request never reaches the Routes object.
 */
#include "src/exporter/routes.h"

#include <map>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"

namespace nimb::exporter {
namespace {

constexpr char kIndexPage[] = R"(<!DOCTYPE html>
<html><head><title>nimbctl exporter</title></head><body>
<h1>nimbctl exporter</h1>
<ul>
<li><a href="/targets">/targets</a>: the machines to scrape, for http_sd_configs</li>
<li><a href="/metrics">/metrics</a>: the exporter's own metrics</li>
<li>/probe?context=CONTEXT&amp;target=TARGET: one machine's metrics</li>
</ul>
<pre>
scrape_configs:
  - job_name: nimb
    metrics_path: /probe
    http_sd_configs:
      - url: http://127.0.0.1:9431/targets
    relabel_configs:
      - source_labels: [__address__]
        target_label: __param_target
      - source_labels: [__param_target]
        target_label: instance
      - target_label: __address__
        replacement: 127.0.0.1:9431
</pre>
</body></html>
)";

// Decodes %XX and '+' of a query component; fails on a broken escape.
std::optional<std::string> DecodeComponent(absl::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else {
      int value = 0;
      // Both digits must lie inside the text: "%4" has size 2 and fails at i = 0, while "%41" has
      // size 3 and gives 'A'.
      if (i + 2 >= text.size()) return std::nullopt;
      // The digits are checked one by one because SimpleHexAtoi alone also takes forms such as a
      // sign or leading space.
      if (!absl::ascii_isxdigit(text[i + 1]) || !absl::ascii_isxdigit(text[i + 2]) ||
          !absl::SimpleHexAtoi(text.substr(i + 1, 2), &value)) {
        return std::nullopt;
      }
      out += static_cast<char>(value);
      i += 2;
    }
  }
  return out;
}

HttpResponse ProbeRoute(Routes& routes, absl::string_view query,
                        const std::optional<std::string>& scrape_timeout,
                        absl::Duration max_timeout) {
  // Comes before any parsing, so the work and memory spent on a query stay bounded.
  if (query.size() > kMaxQueryBytes) {
    return TextResponse(414, absl::StrCat("query longer than ", kMaxQueryBytes, " bytes"));
  }
  std::map<std::string, std::string> parameters;
  for (absl::string_view pair : absl::StrSplit(query, '&', absl::SkipEmpty())) {
    // Splitting precedes decoding, so an escaped '&' or '=' stays part of a value. Only the first
    // '=' splits: "target=a=b" gives "a=b", and a pair without one gets an empty value.
    std::pair<absl::string_view, absl::string_view> split =
        absl::StrSplit(pair, absl::MaxSplits('=', 1));
    std::optional<std::string> name = DecodeComponent(split.first);
    std::optional<std::string> value = DecodeComponent(split.second);
    if (!name || !value) return TextResponse(400, "malformed query");
    if (*name != "context" && *name != "target") {
      return TextResponse(400, absl::StrCat("unknown parameter \"", *name, "\""));
    }
    // emplace keeps the first value and reports the repeat. Names are compared decoded, so
    // "t%61rget" counts as "target".
    if (!parameters.emplace(*name, *value).second) {
      return TextResponse(400, absl::StrCat("parameter \"", *name, "\" given twice"));
    }
  }
  for (const char* name : {"context", "target"}) {
    if (!parameters.contains(name)) {
      return TextResponse(400, absl::StrCat("missing parameter \"", name, "\""));
    }
  }
  absl::Duration timeout = kDefaultProbeTimeout;
  if (scrape_timeout) {
    double seconds = 0;
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // too.
    if (!absl::SimpleAtod(*scrape_timeout, &seconds) || !(seconds > 0)) {
      return TextResponse(400, "X-Prometheus-Scrape-Timeout-Seconds is not a positive number");
    }
    timeout = absl::Seconds(seconds) - kScrapeTimeoutMargin;
  }
  // The cap applies after the margin: with a maximum of 30 s, a header of 120 gives 119.5 s and
  // then 30 s. Testing for zero afterwards also covers a `max_timeout` that is not positive.
  timeout = std::min(timeout, max_timeout);
  if (timeout <= absl::ZeroDuration()) {
    return TextResponse(400, "scrape timeout leaves no time for the probe");
  }
  return routes.Probe({.context = parameters["context"], .target = parameters["target"]}, timeout);
}

}  // namespace

HttpResponse TextResponse(int status, std::string line) {
  return {.status = status, .body = std::move(line) + "\n"};
}

HttpResponse Route(Routes& routes, const HttpRequest& request, absl::Duration max_timeout) {
  if (request.method != "GET" && request.method != "HEAD") {
    return TextResponse(405, "only GET and HEAD are served");
  }
  std::pair<absl::string_view, absl::string_view> target =
      absl::StrSplit(request.target, absl::MaxSplits('?', 1));
  // The split alone cannot tell "/metrics" from "/metrics?", as both leave an empty query; the
  // second is refused.
  const bool has_query = request.target.find('?') != std::string::npos;
  if (target.first == "/probe") {
    return ProbeRoute(routes, target.second, request.scrape_timeout, max_timeout);
  }
  // Stands before the path checks, so an unknown path with a query gets 400 and not 404.
  if (has_query) return TextResponse(400, absl::StrCat(target.first, " takes no parameters"));
  if (target.first == "/targets") return routes.Targets();
  if (target.first == "/metrics") return routes.OwnMetrics();
  if (target.first == "/") {
    return {.status = 200, .content_type = "text/html; charset=utf-8", .body = kIndexPage};
  }
  return TextResponse(404, "not found");
}

}  // namespace nimb::exporter
