#include "src/exporter/routes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"

namespace nimb::exporter {
namespace {

// Routes that answer with what they were asked.
class EchoRoutes : public Routes {
 public:
  // The status is left at its default of 200. The body has no closing newline, unlike the refusals
  // made by TextResponse, so the two are easy to tell apart in the table.
  HttpResponse Probe(const client::ContextTarget& target, absl::Duration timeout) override {
    return {.body = absl::StrCat("probe ", target.context, " ", target.target, " ",
                                 absl::FormatDuration(timeout))};
  }
  HttpResponse Targets() override { return {.body = "targets"}; }
  HttpResponse OwnMetrics() override { return {.body = "metrics"}; }
};

// Leaving out `scrape_timeout` stands for a request without the header, which gives the default of
// 10 s.
HttpRequest Request(std::string method, std::string target,
                    std::optional<std::string> scrape_timeout = std::nullopt) {
  return {.method = std::move(method),
          .target = std::move(target),
          .scrape_timeout = std::move(scrape_timeout)};
}

TEST(RouteTest, AnswersEachRequestAsItShould) {
  struct Case {
    HttpRequest request;
    int status;
    std::string body;
  };
  // One byte over the limit. The query would also fail as an unknown parameter, so getting 414 and
  // not 400 shows that the length is checked first.
  const std::string long_query(kMaxQueryBytes + 1, 'x');
  // The timeouts follow from the 30 s maximum passed below: "15" less half a second is 14.5 s,
  // "120" leaves 119.5 s and is cut to 30 s, and "0.5" leaves nothing. In the second case "h%3A1"
  // decodes to "h:1" and "a+b" to "a b", with the parameters in reverse order.
  const Case kCases[] = {
      {Request("GET", "/probe?context=a&target=10.0.0.1:50000"), 200, "probe a 10.0.0.1:50000 10s"},
      {Request("GET", "/probe?target=h%3A1&context=a+b"), 200, "probe a b h:1 10s"},
      {Request("HEAD", "/probe?context=a&target=t", "15"), 200, "probe a t 14.5s"},
      {Request("GET", "/probe?context=a&target=t", "120"), 200, "probe a t 30s"},
      {Request("GET", "/probe?context=a&target=t", "0.5"), 400,
       "scrape timeout leaves no time for the probe\n"},
      {Request("GET", "/probe?context=a&target=t", "soon"), 400,
       "X-Prometheus-Scrape-Timeout-Seconds is not a positive number\n"},
      {Request("GET", "/probe?context=a"), 400, "missing parameter \"target\"\n"},
      {Request("GET", "/probe?context=a&target=t&module=x"), 400, "unknown parameter \"module\"\n"},
      {Request("GET", "/probe?context=a&target=t&target=u"), 400,
       "parameter \"target\" given twice\n"},
      {Request("GET", "/probe?context=a&target=%zz"), 400, "malformed query\n"},
      {Request("GET", "/probe?context=a&target=%4"), 400, "malformed query\n"},
      {Request("GET", "/probe?" + long_query), 414, "query longer than 1024 bytes\n"},
      {Request("GET", "/targets"), 200, "targets"},
      {Request("GET", "/metrics"), 200, "metrics"},
      {Request("GET", "/metrics?x=1"), 400, "/metrics takes no parameters\n"},
      {Request("GET", "/nothing"), 404, "not found\n"},
      {Request("POST", "/probe?context=a&target=t"), 405, "only GET and HEAD are served\n"},
      {Request("DELETE", "/"), 405, "only GET and HEAD are served\n"},
  };
  for (const Case& c : kCases) {
    EchoRoutes routes;
    HttpResponse response = Route(routes, c.request, absl::Seconds(30));
    // EXPECT lets the remaining cases run after a failure, and the message names the request that
    // failed.
    EXPECT_EQ(response.status, c.status) << c.request.method << " " << c.request.target;
    EXPECT_EQ(response.body, c.body) << c.request.method << " " << c.request.target;
  }
}

// Route answers "/" itself, without calling EchoRoutes.
TEST(RouteTest, IndexPageLinksTheEndpoints) {
  EchoRoutes routes;
  HttpResponse response = Route(routes, Request("GET", "/"), absl::Seconds(30));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "text/html; charset=utf-8");
  // /probe is sought as plain text, not as a link, since it cannot be served without its
  // parameters.
  for (const char* link : {"href=\"/targets\"", "href=\"/metrics\"", "/probe?"}) {
    EXPECT_NE(response.body.find(link), std::string::npos) << link;
  }
}

}  // namespace
}  // namespace nimb::exporter
