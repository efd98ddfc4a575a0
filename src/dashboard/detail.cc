/*
 * Gathers one machine's data from three sources into a single locked record: a burst of four calls
 * on its own thread, a followed log, and k3s answers handed in by the feed. Each writer goes
 * through `data_.Record`, and the view compares versions and copies snapshots. One context covers
 * the burst and the log, and a child of it covers the log alone, so that switching logs leaves the
 * calls running.
 */
#include "src/dashboard/detail.h"

#include "src/client/machine_streams.h"
#include "src/output/cells.h"
#include "src/output/failures.h"

namespace nimb::dashboard {
namespace {

namespace mv = machine::v1alpha1;
namespace cv = cluster::v1alpha1;
namespace dv = diagnostics::v1alpha1;

std::string LogSourceName(dv::LogSource source) {
  switch (source) {
    case dv::LOG_SOURCE_DMESG:
      return "dmesg";
    case dv::LOG_SOURCE_K3S:
      return "k3s";
    default:
      return "nimbd";
  }
}

// The cycle NextLog steps through; a source outside it leads back to nimbd.
dv::LogSource NextLogSource(dv::LogSource source) {
  switch (source) {
    case dv::LOG_SOURCE_NIMBD:
      return dv::LOG_SOURCE_DMESG;
    case dv::LOG_SOURCE_DMESG:
      return dv::LOG_SOURCE_K3S;
    default:
      return dv::LOG_SOURCE_NIMBD;
  }
}

// The data of machine `name` before any answer.
DetailData NothingYet(std::string name) {
  DetailData data;
  data.name = std::move(name);
  return data;
}

// These projections give Fetch one shape for all four calls: three unwrap the status, and the
// version response is kept whole.
mv::MachineStatus StatusOf(const mv::GetStatusResponse& r) { return r.status(); }
mv::NetworkStatus NetworkOf(const mv::GetNetworkStatusResponse& r) { return r.status(); }
cv::K3sStatus K3sOf(const cv::GetK3sStatusResponse& r) { return r.status(); }
mv::GetVersionResponse VersionOf(const mv::GetVersionResponse& r) { return r; }

}  // namespace

Detail::Detail(const Context& ctx, client::Fleet& fleet, client::ContextTarget target,
               std::string name)
    : Detail(Context::WithCancel(ctx), fleet, std::move(target), std::move(name)) {}

// Takes the context and its cancel function as a pair, so that one WithCancel call can initialise
// both const members.
Detail::Detail(std::pair<Context, CancelFunc> scope, client::Fleet& fleet,
               client::ContextTarget target, std::string name)
    : fleet_(fleet),
      target_(std::move(target)),
      ctx_(std::move(scope.first)),
      stop_(std::move(scope.second)),
      data_(NothingYet(std::move(name))) {
  // Started in the body because `fetching_` is declared before `data_`: a thread started in the
  // initialiser list could write to a record not yet constructed.
  fetching_ = std::thread([this] { FetchAll(); });
  StartLog();
}

Detail::~Detail() {
  // Cancelling comes before the join, which would otherwise wait for calls that nobody had told to
  // stop.
  stop_();
  StopLog();
  fetching_.join();
}

void Detail::FetchAll() {
  client::CallBurst burst(ctx_, fleet_, 0);
  Fetch(burst, client::methods::kGetStatus, &StatusOf, &DetailData::status);
  Fetch(burst, client::methods::kGetNetworkStatus, &NetworkOf, &DetailData::network);
  Fetch(burst, client::methods::kGetK3sStatus, &K3sOf, &DetailData::k3s);
  Fetch(burst, client::methods::kGetVersion, &VersionOf, &DetailData::version);
  burst.Run();
}

// Adds one call to the burst; nothing is stored until its answer arrives. `project` picks the part
// to keep and `slot` names the field of DetailData it goes to, as a value or as the call's error.
template <class Request, class Response, class Value>
void Detail::Fetch(client::CallBurst& burst, client::UnaryMethod<Request, Response> method,
                   Value (*project)(const Response&),
                   std::optional<Expected<Value>> DetailData::*slot) {
  burst.Add(target_, method, Request(), [this, project, slot](Expected<Response> response) {
    // Once the detail is closing, an answer may just be the error of the cancellation, so it is
    // dropped.
    if (ctx_.Done()) return;
    Expected<Value> answer =
        response ? Expected<Value>(project(*response)) : Unexpected(response.error());
    data_.Record([&](DetailData& data) { data.*slot = std::move(answer); });
  });
}

// Writes the same field as the burst's k3s call, so whichever answer is recorded last is the one
// shown.
void Detail::K3sAnswered(const Expected<cv::GetK3sStatusResponse>& k3s) {
  Expected<cv::K3sStatus> status =
      k3s ? Expected<cv::K3sStatus>(K3sOf(*k3s)) : Unexpected(k3s.error());
  data_.Record([&](DetailData& data) { data.k3s = std::move(status); });
}

void Detail::StartLog() {
  auto [ctx, stop] = Context::WithCancel(ctx_);
  stop_log_ = stop;
  dv::LogsRequest request;
  request.set_source(log_source_);
  request.set_tail_lines(kDetailLogLines);
  request.set_follow(true);
  // The name changes and the old lines go under one lock, before the new follower exists, so no
  // snapshot shows one log's lines under another's name.
  data_.Record([&](DetailData& data) {
    data.log_source = LogSourceName(log_source_);
    data.log.clear();
    data.log_failure.clear();
  });
  log_ = std::make_unique<client::Follower>(ctx, fleet_, client::LogFollowOptions(0));
  client::FollowLog(
      *log_, target_, request,
      {.entry =
           [this](absl::Time, const std::string& line) {
             data_.Record([&](DetailData& data) {
               data.log.push_back(output::TerminalSafe(line));
               // The 51st line pushes out the oldest, inside the same update, so a snapshot holds
               // at most 50.
               if (data.log.size() > kDetailLogLines) data.log.pop_front();
             });
           },
       .lost =
           [this](const Error& err) {
             data_.Record([&](DetailData& data) { data.log_failure = output::FailureText(err); });
           },
       .back = [this] { data_.Record([](DetailData& data) { data.log_failure.clear(); }); }});
}

void Detail::StopLog() {
  stop_log_();
  log_.reset();
}

void Detail::NextLog() {
  // Has to come first: StartLog overwrites `stop_log_`, and the running log's cancel function
  // would be lost with it.
  StopLog();
  log_source_ = NextLogSource(log_source_);
  StartLog();
}

}  // namespace nimb::dashboard
