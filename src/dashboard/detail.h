// One machine's detail for the dashboard, gathered while the detail view is
// open: its status, network, k3s status and version, each asked for once
// when the view opens (the k3s status then comes from the feed every
// interval, through K3sAnswered), and one of its logs (nimbd first)
// followed live, reopened with back-off as `logs --follow` does, keeping
// its latest kDetailLogLines lines.
//
// Thread-safety: the first answers arrive on a thread of the detail's own,
// which makes those calls in one burst and ends; the followed log arrives
// on gRPC's threads, and K3sAnswered may be called from any thread. All of
// them write the data under a lock; the other members are called from the
// view's thread.
#ifndef NIMB_DASHBOARD_DETAIL_H_
#define NIMB_DASHBOARD_DETAIL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "diagnostics/v1alpha1/diagnostics.pb.h"
#include "src/base/context.h"
#include "src/client/call_burst.h"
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

  // A newer answer of the machine's k3s status.
  void K3sAnswered(const Expected<cluster::v1alpha1::GetK3sStatusResponse>& k3s);

 private:
  Detail(std::pair<Context, CancelFunc> scope, client::Fleet& fleet, client::ContextTarget target,
         std::string name);
  // Asks the status, network, k3s status and version in one burst.
  void FetchAll();
  template <class Request, class Response, class Value>
  void Fetch(client::CallBurst& burst, client::UnaryMethod<Request, Response> method,
             Value (*project)(const Response&), std::optional<Expected<Value>> DetailData::*slot);
  void StartLog();
  void StopLog();

  client::Fleet& fleet_;
  const client::ContextTarget target_;
  const Context ctx_;
  const CancelFunc stop_;
  std::thread fetching_;  // the first answers' burst
  diagnostics::v1alpha1::LogSource log_source_ = diagnostics::v1alpha1::LOG_SOURCE_NIMBD;
  CancelFunc stop_log_;
  std::unique_ptr<client::Follower> log_;
  Versioned<DetailData> data_;
};

}  // namespace nimb::dashboard

#endif  // NIMB_DASHBOARD_DETAIL_H_
