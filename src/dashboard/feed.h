// What the dashboard shows, gathered while it runs: one WatchStatus stream
// per machine (reopened with back-off as `status --watch` does) and, every
// interval, GetMetrics on every machine in one burst of at most `parallel`
// calls in flight, all over the fleet's long-lived channels. A k3s status
// changes slowly: GetK3sStatus is asked of a machine that answered its
// metrics every kK3sEvery intervals, at once when its stage or readiness
// changes, and every interval for the machine in focus (the one open in
// the detail view). Each answer or failure lands in the machine's
// MachineRow.
//
// Thread-safety: gRPC's threads receive the status streams; one thread of
// the feed makes the periodic calls and takes their answers (the engine's
// completion front). All of them write the rows under a lock, and
// Snapshot, Version and Focus may be called from any thread.
#ifndef NIMB_DASHBOARD_FEED_H_
#define NIMB_DASHBOARD_FEED_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "cluster/v1alpha1/cluster.pb.h"
#include "machine/v1alpha1/machine.pb.h"
#include "src/base/context.h"
#include "src/client/call_burst.h"
#include "src/client/fleet.h"
#include "src/client/follower.h"
#include "src/dashboard/rows.h"
#include "src/dashboard/versioned.h"

namespace nimb::dashboard {

class Feed {
 public:
  // Rows for every target of `fleet`, which outlives the feed. The rows
  // name their context when the fleet has more than one.
  Feed(client::Fleet& fleet, absl::Duration interval, int parallel);
  ~Feed();  // stops and joins the threads
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // Starts gathering until `ctx` ends or the feed is destroyed.
  void Start(const Context& ctx);

  // A copy of the rows and the count of changes so far.
  std::vector<MachineRow> Snapshot(uint64_t* version) const { return rows_.Snapshot(version); }

  // The count of changes so far.
  uint64_t Version() const { return rows_.Version(); }

  bool WithContext() const { return fleet_.members().size() > 1; }

  // What the feed hears of the machine in focus: each k3s status it asks.
  using K3sListener = std::function<void(const Expected<cluster::v1alpha1::GetK3sStatusResponse>&)>;
  // Puts row `index` in focus, its k3s status then asked every interval and
  // handed to `listener` on the feed's thread; nullopt ends the focus, and
  // once Focus returns the last listener is no longer called.
  void Focus(std::optional<size_t> index, K3sListener listener = nullptr);

 private:
  // The feed's thread: a burst of calls every interval, and between them
  // the k3s statuses of machines whose stage or readiness changed.
  void Poll(const Context& ctx);
  // One interval's burst: every machine's metrics, then the k3s status of
  // those that answered and are due.
  void PollRound(const Context& ctx);
  // Asks the k3s status of `index` in `burst`.
  void AskK3s(const Context& ctx, client::CallBurst& burst, size_t index);
  // Waits until `until`, the context's end, or a machine's change of stage
  // or readiness; returns the machines that changed, none at the end.
  std::vector<size_t> WaitForChanges(const Context& ctx, absl::Time until);
  // Whether the k3s status of `index` is due in this interval's burst.
  bool K3sDue(size_t index);
  void RecordMetrics(size_t index, const Expected<machine::v1alpha1::GetMetricsResponse>& metrics);
  void RecordK3s(size_t index, const Expected<cluster::v1alpha1::GetK3sStatusResponse>& k3s);
  // Runs `change` on row `index` under the rows' lock.
  template <class Change>
  void Record(size_t index, Change change);

  client::Fleet& fleet_;
  const absl::Duration interval_;
  const int parallel_;
  const size_t history_length_;                       // samples in a minute
  const std::vector<client::ContextTarget> targets_;  // parallel to rows_
  std::vector<std::thread> threads_;
  std::unique_ptr<client::Follower> follower_;  // of the status streams
  CancelFunc stop_;
  Versioned<std::vector<MachineRow>> rows_;

  std::vector<int> intervals_since_k3s_;  // the feed's thread's own
  std::mutex changes_mu_;
  std::condition_variable changed_;
  std::vector<size_t> changes_;  // guarded by changes_mu_; rows whose stage or readiness changed
  bool stopping_ = false;        // guarded by changes_mu_
  std::mutex focus_mu_;          // held while the listener runs
  std::optional<size_t> focus_;  // guarded by focus_mu_
  K3sListener k3s_listener_;     // guarded by focus_mu_
};

// How many intervals apart the feed asks a machine's k3s status when
// nothing else makes it due.
inline constexpr int kK3sEvery = 5;

// The percentage of memory in use, if the machine reported its total.
std::optional<double> MemoryUsedPercent(const machine::v1alpha1::MemoryMetrics& memory);
// The used percentage of the fullest disk, if any disk has a size.
std::optional<double> FullestDiskPercent(
    const google::protobuf::RepeatedPtrField<machine::v1alpha1::DiskMetrics>& disks);

}  // namespace nimb::dashboard

#endif  // NIMB_DASHBOARD_FEED_H_
