// One machine's detail for the dashboard, gathered while the detail view is
// open: its status, network, k3s status and version, each asked for once
// when the view opens, and one of its logs (nimbd first) followed live,
// reopened with back-off as `logs --follow` does, keeping its latest
// kDetailLogLines lines.
//
// Thread-safety: the calls' answers and the followed log arrive on gRPC's
// threads (callback API, no thread of the detail's own) and write the data
// under a lock; the members are called from the view's thread.
#ifndef NIMB_DASHBOARD_DETAIL_H_
#define NIMB_DASHBOARD_DETAIL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/v1alpha1/diagnostics.pb.h"
#include "src/base/context.h"
#include "src/base/in_flight.h"
#include "src/client/fleet.h"
#include "src/client/follower.h"
#include "src/client/methods.h"
#include "src/dashboard/detail_lines.h"
#include "src/dashboard/versioned.h"

namespace nimb::dashboard {

inline constexpr size_t kDetailLogLines = 50;

class Detail {
 public:
  // Starts gathering `target` of `fleet` (which outlives the detail) until
  // `ctx` ends or the detail is destroyed; `name` is the machine as the
  // list names it.
  Detail(const Context& ctx, client::Fleet& fleet, client::ContextTarget target, std::string name);
  ~Detail();  // stops and joins the threads
  Detail(const Detail&) = delete;
  Detail& operator=(const Detail&) = delete;

  // A copy of the data and the count of changes so far.
  DetailData Snapshot(uint64_t* version) const { return data_.Snapshot(version); }
  uint64_t Version() const { return data_.Version(); }

  // Follows the next log instead: nimbd, dmesg, k3s, then nimbd again.
  void NextLog();

 private:
  Detail(std::pair<Context, CancelFunc> scope, client::Fleet& fleet, client::ContextTarget target,
         std::string name);
  template <class Request, class Response, class Value>
  void Fetch(client::UnaryMethod<Request, Response> method, Value (*project)(const Response&),
             std::optional<Expected<Value>> DetailData::*slot);
  void StartLog();
  void StopLog();

  client::Fleet& fleet_;
  const client::ContextTarget target_;
  const Context ctx_;
  const CancelFunc stop_;
  InFlight calls_;  // started and not yet answered
  diagnostics::v1alpha1::LogSource log_source_ = diagnostics::v1alpha1::LOG_SOURCE_NIMBD;
  CancelFunc stop_log_;
  std::unique_ptr<client::Follower> log_;
  Versioned<DetailData> data_;
};

}  // namespace nimb::dashboard

#endif  // NIMB_DASHBOARD_DETAIL_H_
