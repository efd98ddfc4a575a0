/*
 * Answers HTTP requests about a fleet of machines: probes of one machine, the list of targets and
 * the exporter's own metrics. Run loads the fleet, binds the address and then serves, sending
 * requests through Route to one ExporterRoutes object shared by the handler threads. Each request
 * takes its own snapshot of the fleet. The shared state is therefore small: atomic counters, a
 * semaphore that limits running probes, and a log behind a mutex.
 */
#include "src/exporter/exporter.h"

#include <atomic>
#include <mutex>
#include <ostream>
#include <semaphore>

#include "absl/strings/str_cat.h"
#include "src/client/client_certificate.h"
#include "src/exporter/exposition.h"
#include "src/exporter/http_server.h"
#include "src/exporter/probe.h"
#include "src/exporter/process_metrics.h"
#include "src/exporter/routes.h"

namespace nimb::exporter {
namespace {

// The most probes waiting for a free slot; more are refused at once.
constexpr std::ptrdiff_t kMaxProbes = 256;

// Holds the watch, the options and the log by reference, so all three must outlive it; Run keeps
// them alive until Serve has returned.
class ExporterRoutes : public Routes {
 public:
  ExporterRoutes(const Context& ctx, FleetWatch& watch, const ExporterOptions& options,
                 std::ostream& log)
      : ctx_(ctx), watch_(watch), options_(options), log_(log), slots_(options.parallel) {}

  HttpResponse Probe(const client::ContextTarget& target, absl::Duration timeout) override {
    // Taken before the wait for a slot, so waiting uses up the probe's timeout and counts in the
    // reported duration.
    const absl::Time start = absl::Now();
    // Held to the end of the probe, so the fleet behind the channel stays alive even if another
    // request moves on to a newer snapshot.
    std::shared_ptr<const FleetSnapshot> snapshot = Snapshot();
    // Checked before a slot is taken: a target outside the configuration costs no slot and is
    // never connected to.
    if (!snapshot->Serves(target)) {
      return TextResponse(
          400, absl::StrCat("target \"", target.target, "\" is not a target of context \"",
                            target.context, "\""));
    }
    auto [ctx, cancel] = Context::WithDeadline(ctx_, start + timeout);
    // Waits at most the probe's timeout. With `parallel` at 4, a fifth probe waits here until one
    // of the four releases its slot, or gets the 503 and counts as unavailable, not as a failure.
    if (!slots_.try_acquire_until(std::chrono::system_clock::now() +
                                  absl::ToChronoMilliseconds(timeout))) {
      cancel();
      ++unavailable_;
      return TextResponse(503, "too many probes at once");
    }
    // Reached only with a slot in hand, so a refused probe does not mark its target as used.
    watch_.Touch(target, start);
    Expected<MachineAnswers> answers = Ask(ctx, *snapshot, target);
    // Given back as soon as the machine has answered or failed, so logging and formatting do not
    // hold up a waiting probe.
    slots_.release();
    cancel();
    const absl::Duration duration = absl::Now() - start;
    ++(answers ? successes_ : failures_);
    Log(absl::StrCat("probe ", target.context, " ", target.target, ": ",
                     answers ? "success" : absl::StrCat("failure: ", answers.error().message()),
                     " in ", absl::FormatDuration(duration)));
    // A failed probe is also answered with an exposition, built from the error, rather than with
    // an HTTP error as in the two refusals above.
    return {.content_type = kExpositionContentType, .body = ProbeExposition(answers, duration)};
  }

  HttpResponse Targets() override {
    return {.content_type = "application/json", .body = TargetGroupsJson(Snapshot()->contexts)};
  }

  // Takes no probe slot, so a scrape does not queue behind slow machines.
  HttpResponse OwnMetrics() override {
    Exposition out;
    out.Family("nimb_exporter_probes_total", "counter", "Probes answered, by result.");
    out.Sample("nimb_exporter_probes_total", {{"result", "success"}}, successes_.load());
    out.Sample("nimb_exporter_probes_total", {{"result", "failure"}}, failures_.load());
    out.Sample("nimb_exporter_probes_total", {{"result", "unavailable"}}, unavailable_.load());
    out.Family("nimb_exporter_build_info", "gauge", "The exporter's build, always 1.");
    out.Sample("nimb_exporter_build_info",
               {{"version", options_.build.version()}, {"revision", options_.build.revision()}}, 1);
    out.Family("nimb_client_certificate_expiry_timestamp_seconds", "gauge",
               "When the client certificate of a context expires, in seconds since the epoch.");
    for (const clientconfig::ResolvedContext& context : Snapshot()->contexts) {
      Expected<client::ClientCertificate> certificate =
          client::ReadClientCertificate(context.ca, context.certificate);
      // A certificate that cannot be read leaves out its own context's sample only; the rest of
      // the metrics are still served.
      if (!certificate) continue;
      out.Sample("nimb_client_certificate_expiry_timestamp_seconds", {{"context", context.name}},
                 absl::ToDoubleSeconds(certificate->certificate.not_after - absl::UnixEpoch()));
    }
    WriteProcessMetrics(out, start_);
    return {.content_type = kExpositionContentType, .body = out.text()};
  }

 private:
  // A reload error goes to the log alone; the request carries on with the snapshot that Current
  // returns.
  std::shared_ptr<const FleetSnapshot> Snapshot() {
    return watch_.Current([this](const Error& err) {
      Log(absl::StrCat("client configuration not reloaded: ", err.message()));
    });
  }

  static Expected<MachineAnswers> Ask(const Context& ctx, const FleetSnapshot& snapshot,
                                      const client::ContextTarget& target) {
    Expected<std::shared_ptr<grpc::Channel>> channel = snapshot.fleet->Connection(target);
    // A connection that cannot be made becomes the same kind of result as a machine that fails to
    // answer, so Probe counts and logs both alike.
    if (!channel) return Unexpected(channel.error());
    return AskMachine(ctx, *channel);
  }

  void Log(const std::string& line) {
    // Handler threads log at the same time; the lock keeps each line whole.
    std::lock_guard lock(log_mu_);
    log_ << line << "\n" << std::flush;
  }

  const Context ctx_;
  FleetWatch& watch_;
  const ExporterOptions& options_;
  std::ostream& log_;
  std::mutex log_mu_;
  // Starts with `parallel` free slots, which must be neither negative nor above the semaphore's
  // maximum.
  std::counting_semaphore<kMaxProbes> slots_;
  const absl::Time start_ = absl::Now();
  std::atomic<uint64_t> successes_ = 0, failures_ = 0, unavailable_ = 0;
};

}  // namespace

Error Run(const Context& ctx, FleetSource source, const ExporterOptions& options,
          std::ostream& log) {
  // Loaded before the address is bound, so a configuration that fails to load never opens a port.
  Expected<std::unique_ptr<FleetWatch>> watch = FleetWatch::Start(std::move(source));
  if (!watch) return watch.error();
  Expected<std::unique_ptr<HttpServer>> server = HttpServer::Listen(options.listen);
  if (!server) return server.error();
  log << "listening on " << (*server)->address() << "\n" << std::flush;
  ExporterRoutes routes(ctx, **watch, options, log);
  // Waiting probes hold a handler thread each; the two beyond them keep
  // /metrics and /targets answering while every probe slot is taken.
  (*server)->Serve(
      ctx, options.parallel * 2 + 2,
      [&](const HttpRequest& request) { return Route(routes, request, options.timeout); },
      [&] { (*watch)->ReleaseIdle(absl::Now()); });
  return Error();
}

}  // namespace nimb::exporter
