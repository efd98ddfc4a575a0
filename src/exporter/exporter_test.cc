// nimbctl exporter run as an operator runs it, over real nimbd-sim machines
// of two contexts (each generated on its own, with its own CA and client
// certificate), asked over loopback HTTP; promtool, the format's own
// linter, reads every exposition it serves.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "src/clientconfig/config.h"
#include "src/testing/nimbctl.h"
#include "src/testing/nimbd_sim.h"
#include "src/testing/subprocess.h"
#include "src/testing/temp_dir.h"

namespace nimb::exporter {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Upper limit for waiting until a child process has written an expected text to its standard
// error.
constexpr absl::Duration kPatience = absl::Seconds(20);

struct Answer {
  int status = 0;
  std::string body;
};

// One GET to `address` (HOST:PORT) on a connection of its own.
Answer Get(const std::string& address, const std::string& target) {
  // The context is never run, because every call below is synchronous and finishes on the calling
  // thread.
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  const size_t colon = address.rfind(':');
  boost::beast::tcp_stream stream(io);
  // This overload throws when the connection is refused, so callers must know that a server is
  // listening before they ask; status 0 never stands for a failed connection.
  stream.connect(resolver.resolve(address.substr(0, colon), address.substr(colon + 1)));
  // 11 is Beast's notation for HTTP/1.1.
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, address);
  http::write(stream, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  return {.status = static_cast<int>(response.result_int()), .body = response.body()};
}

// What `promtool check metrics` says of `exposition`: empty when it finds
// nothing to lint. It reads a file, not a pipe: promtool may exit before it
// has drained its input.
std::string PromtoolProblems(const testing::TempDir& dir, const std::string& exposition) {
  // Each call overwrites the same file, so two checks on one directory must not run at once.
  const std::string path = dir.Path("exposition.txt");
  testing::WriteFileText(path, exposition);
  // The path arrives as $0 rather than as part of the script, so its characters need no shell
  // quoting. With exec the exit code is promtool's own.
  testing::SubprocessResult checked =
      testing::RunSubprocess({"/bin/sh", "-c", "exec promtool check metrics <\"$0\"", path});
  // Both streams are returned, so that a comparison with "" prints the complaint in the failure
  // message.
  return checked.exit_code == 0 ? std::string() : checked.out + checked.err;
}

// A free loopback port at this moment, for a server that takes no port 0.
int FreePort() {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed structure leaves the port at 0, which lets the kernel choose one; getsockname then
  // reads the choice back.
  sockaddr_in bound = {};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
  socklen_t size = sizeof bound;
  getsockname(probe, reinterpret_cast<sockaddr*>(&bound), &size);
  // The probe has to be closed before the number is returned, or the server could not bind the
  // port itself.
  close(probe);
  return ntohs(bound.sin_port);
}

// The JSON string that follows `key` after `after` in `json`, or empty.
std::string JsonStringAfter(const std::string& json, const std::string& after,
                            const std::string& key) {
  // This is a text search, not a parse. In {"memory":{"totalBytes":"42"}}, `after` "memory" moves
  // past any earlier totalBytes, and the key, which includes the opening quote of the value,
  // leaves `at` on the 4; the result is 42. The value must hold no escaped quote, since the first
  // quote ends it.
  size_t at = json.find(after);
  if (at == std::string::npos) return "";
  at = json.find(key, at);
  if (at == std::string::npos) return "";
  at += key.size();
  return json.substr(at, json.find('"', at) - at);
}

// Two machines, "alpha" and "beta", each in its own context, and a third
// target of "beta" where nothing listens.
class ExporterTest : public ::testing::Test {
 protected:
  // Runs once for the suite: the machines are shared by all tests, while SetUp starts a new
  // exporter for each one.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir("nimb-exporter");
    config_ = new clientconfig::Config();
    // The order of the names fixes the indexes the tests use: daemons_[0] is alpha and daemons_[1]
    // is beta.
    for (const std::string name : {"alpha", "beta"}) {
      const std::string out = dir_->Path(name);
      testing::SubprocessResult generated =
          testing::RunNimbctl({"gen", "config", "--cluster", name, "--name", "node-" + name,
                               "--hostname", "host-" + name, "-o", out});
      // The ASSERT macros return from this function at once, so nothing below them runs with
      // half-made machines.
      ASSERT_EQ(generated.exit_code, 0) << generated.err;
      auto daemon = std::make_unique<testing::NimbdSim>(testing::NimbdSimOptions{
          .machine_config = out + "/machine.yaml", .state_dir = out + "/state"});
      ASSERT_TRUE(daemon->ready());
      Expected<clientconfig::Config> generated_config =
          clientconfig::Load(testing::ReadFileText(out + "/nimbconfig"));
      ASSERT_TRUE(generated_config) << generated_config.error().message();
      // The generated context carries the cluster's name, which is why both `at` and the merged
      // configuration use `name` as the key.
      clientconfig::Context context = generated_config->contexts.at(name);
      // The simulator's address is known only once it runs, so it replaces the generated endpoints
      // here, while the credentials of the context stay as generated.
      context.endpoints = {daemon->address()};
      config_->contexts[name] = context;
      daemons_.push_back(std::move(daemon));
    }
    // Added last, yet expected first in the discovery answer, which lists the targets of a context
    // in sorted order.
    config_->contexts["beta"].endpoints.push_back(kDeadTarget);
    config_->context = "alpha";
    WriteConfig(*config_);
  }

  static void TearDownTestSuite() {
    // The machines keep their state under dir_, so they must go before the directory object does.
    daemons_.clear();
    delete config_;
    delete dir_;
  }

  // Writes beside the file and renames over it, so the running exporter reads either the old text
  // or the new one, never a part. The new file also has another inode than the one it replaces, so
  // the change shows even if size and modification time happen to match.
  static void WriteConfig(const clientconfig::Config& config) {
    Expected<std::string> text = clientconfig::Marshal(config);
    ASSERT_TRUE(text) << text.error().message();
    const std::string path = dir_->Path("nimbconfig");
    testing::WriteFileText(path + ".new", *text);
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
  }

  void SetUp() override {
    // Port 0 lets the kernel choose a free port, and the "*" selects all contexts rather than only
    // the current one, alpha.
    exporter_ = std::make_unique<testing::Subprocess>(
        std::vector<std::string>{NIMBCTL_PATH, "--config", dir_->Path("nimbconfig"), "--context",
                                 "*", "exporter", "--listen", "127.0.0.1:0"});
    // The first full line on standard error announces the address; waiting for the newline avoids
    // cutting the port short.
    ASSERT_TRUE(exporter_->WaitForErrorOutput("\n", kPatience)) << exporter_->error_output();
    const std::string& line = exporter_->error_output();
    ASSERT_TRUE(line.starts_with("listening on ")) << line;
    address_ = line.substr(13, line.find('\n') - 13);
  }

  void TearDown() override {
    // Every test thereby also checks that SIGTERM ends the exporter with exit code 0.
    exporter_->Signal(SIGTERM);
    testing::SubprocessResult stopped = exporter_->Wait();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  }

  // Both values go into the query unescaped, so they may hold only characters that are legal
  // there, as context names like "alpha" and HOST:PORT do.
  Answer Probe(const std::string& context, const std::string& target) {
    return Get(address_, absl::StrCat("/probe?context=", context, "&target=", target));
  }

  static constexpr char kDeadTarget[] = "127.0.0.1:1";
  static testing::TempDir* dir_;
  // The reference configuration. A test that writes a changed file works on a copy and writes this
  // one back at its end, because later tests start their exporter from the same path.
  static clientconfig::Config* config_;
  static std::vector<std::unique_ptr<testing::NimbdSim>> daemons_;
  std::unique_ptr<testing::Subprocess> exporter_;
  std::string address_;
};

testing::TempDir* ExporterTest::dir_ = nullptr;
clientconfig::Config* ExporterTest::config_ = nullptr;
std::vector<std::unique_ptr<testing::NimbdSim>> ExporterTest::daemons_;

TEST_F(ExporterTest, ProbesEveryMachineOfEveryContext) {
  for (const auto& [context, machine] : {std::pair{"alpha", 0}, std::pair{"beta", 1}}) {
    Answer answer = Probe(context, daemons_[machine]->address());
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The newlines on both sides make this match one whole sample line, not the HELP or TYPE line
    // of the same family.
    EXPECT_TRUE(absl::StrContains(answer.body, "\nnimb_probe_success 1\n")) << answer.body;
    // The node and host names were given to gen config, so finding them under the right context
    // shows that the answer came from that very machine.
    EXPECT_TRUE(absl::StrContains(
        answer.body, absl::StrCat("node=\"node-", context, "\",hostname=\"host-", context, "\"")))
        << answer.body;
    EXPECT_EQ(PromtoolProblems(*dir_, answer.body), "");
  }
}

TEST_F(ExporterTest, FailedMachineIsAnAnswerAndALogLine) {
  Answer answer = Probe("beta", kDeadTarget);
  // A machine that cannot be reached is a result, not an HTTP error: the status stays 200 and the
  // success gauge reads 0.
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(absl::StrContains(answer.body, "\nnimb_probe_success 0\n")) << answer.body;
  // Nothing was read from the machine, so its memory series must be absent rather than 0.
  EXPECT_FALSE(absl::StrContains(answer.body, "nimb_memory_total_bytes")) << answer.body;
  EXPECT_EQ(PromtoolProblems(*dir_, answer.body), "");
  // The log line comes through a pipe, separate from the HTTP answer, so it may arrive later and
  // has to be waited for.
  EXPECT_TRUE(exporter_->WaitForErrorOutput(absl::StrCat("probe beta ", kDeadTarget, ": failure: "),
                                            kPatience))
      << exporter_->error_output();
}

TEST_F(ExporterTest, RefusesATargetOutsideTheConfigurationWithoutConnecting) {
  // A listening socket that counts as connected once anything reaches it.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in bound = {};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t size = sizeof bound;
  getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size);
  const std::string outsider = absl::StrCat("127.0.0.1:", ntohs(bound.sin_port));

  // alpha exists but does not list the outsider, while gamma is not configured at all; both must
  // get the same refusal.
  for (const char* context : {"alpha", "gamma"}) {
    Answer answer = Probe(context, outsider);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(answer.body, absl::StrCat("target \"", outsider, "\" is not a target of context \"",
                                        context, "\"\n"));
  }
  // The kernel completes connections into the backlog before anyone accepts them, so even a brief
  // connection attempt would be found here. The socket is non-blocking, so an empty backlog gives
  // -1 at once instead of hanging the test.
  EXPECT_EQ(accept(listener, nullptr, nullptr), -1);
  close(listener);
}

TEST_F(ExporterTest, OwnMetricsPassTheLinter) {
  Answer answer = Get(address_, "/metrics");
  ASSERT_EQ(answer.status, 200);
  // The expected texts stop before the value, which differs from run to run. No probe comes first,
  // so both certificate series must exist from the start.
  for (const char* line : {"nimb_client_certificate_expiry_timestamp_seconds{context=\"alpha\"} ",
                           "nimb_client_certificate_expiry_timestamp_seconds{context=\"beta\"} ",
                           "\nprocess_resident_memory_bytes ", "\nnimb_exporter_build_info{"}) {
    EXPECT_TRUE(absl::StrContains(answer.body, line)) << line << "\nin\n" << answer.body;
  }
  EXPECT_EQ(PromtoolProblems(*dir_, answer.body), "");
}

TEST_F(ExporterTest, DiscoveryFollowsTheConfigurationFile) {
  const std::string alpha = daemons_[0]->address(), beta = daemons_[1]->address();
  // Comparing the whole body also pins the order: contexts by name, and within beta the dead
  // target before the live one.
  EXPECT_EQ(Get(address_, "/targets").body,
            absl::StrCat(R"([{"targets":[")", alpha,
                         R"("],"labels":{"context":"alpha","__param_context":"alpha"}},)",
                         R"({"targets":[")", kDeadTarget, R"(",")", beta,
                         R"("],"labels":{"context":"beta","__param_context":"beta"}}])"));

  // A copy, so that config_ still holds both contexts when the file is restored below.
  clientconfig::Config changed = *config_;
  changed.contexts.erase("beta");
  WriteConfig(changed);
  // The same exporter process is asked again, so the new list can only come from reading the file
  // anew.
  EXPECT_EQ(Get(address_, "/targets").body,
            absl::StrCat(R"([{"targets":[")", alpha,
                         R"("],"labels":{"context":"alpha","__param_context":"alpha"}}])"));
  // beta's machine is still running; it is refused because its context has left the configuration.
  EXPECT_EQ(Probe("beta", beta).status, 400);
  WriteConfig(*config_);
}

// The documented scrape configuration on a real Prometheus: every machine
// is discovered with its context, scraped as its own instance, and a
// machine that stops turns its series to 0 within two scrapes. The extra
// machine serves alpha's configuration on a port of its own, so that
// stopping it leaves the other tests' machines alone.
TEST_F(ExporterTest, PrometheusScrapesEveryMachineThroughDiscovery) {
  const std::string alpha_out = dir_->Path("alpha");
  // With alpha's machine.yaml the extra machine accepts the credentials already in context alpha.
  // Its state directory must be its own, because alpha's machine is still using the other.
  testing::NimbdSim extra(testing::NimbdSimOptions{.machine_config = alpha_out + "/machine.yaml",
                                                   .state_dir = dir_->Path("extra-state")});
  ASSERT_TRUE(extra.ready());
  clientconfig::Config with_extra = *config_;
  with_extra.contexts["alpha"].endpoints.push_back(extra.address());
  // The exporter was started before this write and has to pick up the extra endpoint by itself.
  WriteConfig(with_extra);

  const std::string prometheus_address = absl::StrCat("127.0.0.1:", FreePort());
  // The relabel rules depend on their order. Discovery puts the machine in __address__; it is
  // copied to the target parameter, from there to instance, and only then is __address__ replaced
  // by the exporter's own. Replacing it first would make every probe ask for the exporter. The
  // context parameter needs no rule, since discovery already sets __param_context.
  testing::WriteFileText(dir_->Path("prometheus.yml"), absl::StrCat(R"(global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: nimb
    metrics_path: /probe
    http_sd_configs:
      - url: http://)",
                                                                    address_, R"(/targets
        refresh_interval: 1s
    relabel_configs:
      - source_labels: [__address__]
        target_label: __param_target
      - source_labels: [__param_target]
        target_label: instance
      - target_label: __address__
        replacement: )",
                                                                    address_, "\n"));
  // The word after the script becomes $0 and the options become "$@". Because of exec, the SIGTERM
  // sent below reaches Prometheus itself and not a shell.
  testing::Subprocess prometheus({"/bin/sh", "-c", "exec prometheus \"$@\"", "prometheus",
                                  "--config.file=" + dir_->Path("prometheus.yml"),
                                  "--storage.tsdb.path=" + dir_->Path("tsdb"),
                                  "--web.listen-address=" + prometheus_address});
  // The latest value of `expr` for `instance`, once Prometheus has one.
  auto value = [&](const std::string& expr, const std::string& instance) {
    const std::string query = absl::StrCat(expr, "{instance=\"", instance, "\"}");
    std::string encoded;
    // Everything but letters and digits is percent-encoded, so { becomes %7B and = becomes %3D,
    // and the query survives as one URL parameter.
    for (char c : query) {
      encoded += absl::ascii_isalnum(c) ? std::string(1, c) : absl::StrFormat("%%%02X", c);
    }
    const absl::Time end = absl::Now() + absl::Seconds(40);
    while (absl::Now() < end) {
      Answer answer = Get(prometheus_address, "/api/v1/query?query=" + encoded);
      // A series without samples yet is also answered with 200 but has no value, hence the second
      // condition.
      if (answer.status == 200 && absl::StrContains(answer.body, "\"value\":[")) {
        return answer.body;
      }
      absl::SleepFor(absl::Milliseconds(500));
    }
    // An empty string means that time ran out; the callers' searches then fail and report it.
    return std::string();
  };
  // Prometheus needs a moment to listen at all.
  ASSERT_TRUE(prometheus.WaitForErrorOutput("Server is ready to receive web requests", kPatience))
      << prometheus.error_output();

  // Keyed by machine address, which the relabelling made the instance label. Two instances share
  // context alpha and must still be separate series.
  const std::map<std::string, std::string> contexts = {{daemons_[0]->address(), "alpha"},
                                                       {extra.address(), "alpha"},
                                                       {daemons_[1]->address(), "beta"}};
  for (const auto& [instance, context] : contexts) {
    const std::string body = value("nimb_probe_success", instance);
    EXPECT_TRUE(absl::StrContains(body, absl::StrCat("\"context\":\"", context, "\"")))
        << instance << ": " << body;
    // A query result ends in [timestamp,"1"], so the closing bracket ties the match to the value.
    EXPECT_TRUE(absl::StrContains(body, "\"1\"]")) << instance << ": " << body;
  }
  // Asks the machine directly, so the exported number is compared with an independent reading.
  testing::SubprocessResult metrics =
      testing::RunNimbctl({"--config", dir_->Path("nimbconfig"), "--context", "beta", "-e",
                           daemons_[1]->address(), "metrics", "-o", "json"});
  ASSERT_EQ(metrics.exit_code, 0) << metrics.err;
  const std::string memory = JsonStringAfter(metrics.out, "\"memory\"", "\"totalBytes\":\"");
  ASSERT_FALSE(memory.empty()) << metrics.out;
  // The comma and the quotes enclose the value, so the entire number must match, digit for digit,
  // and not just its tail.
  EXPECT_TRUE(absl::StrContains(value("nimb_memory_total_bytes", daemons_[1]->address()),
                                absl::StrCat(",\"", memory, "\"]")));

  extra.Stop();
  const absl::Time stopped = absl::Now();
  std::string body;
  // The helper returns at once while the old 1 is still current, so it is asked repeatedly until
  // the 0 shows. The loop allows 10 seconds, more than the limit checked below, so that a late
  // change and one that never comes fail differently.
  while (absl::Now() - stopped < absl::Seconds(10)) {
    body = value("nimb_probe_success", extra.address());
    if (absl::StrContains(body, "\"0\"]")) break;
    absl::SleepFor(absl::Milliseconds(250));
  }
  EXPECT_TRUE(absl::StrContains(body, "\"0\"]")) << body;
  // Two scrapes of 1s, the second's probe deadline (0.5s) and the rounds
  // of the queries that look for it.
  EXPECT_LT(absl::Now() - stopped, absl::Seconds(4));
  prometheus.Signal(SIGTERM);
  prometheus.Wait();
  WriteConfig(*config_);
}

}  // namespace
}  // namespace nimb::exporter
