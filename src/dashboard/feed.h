// What the dashboard shows, gathered while it runs: one WatchStatus stream
// per machine (reopened with back-off as `status --watch` does) and, every
// interval, GetMetrics and GetK3sStatus on every machine with a bounded
// number of calls in flight, all over the fleet's long-lived channels.
// Each answer or failure lands in the machine's MachineRow.
//
// Thread-safety: gRPC's threads receive the status streams and the
// answers of the periodic calls, which one thread starts, at most
// `parallel` at once; all of them write the rows
// under a lock, and Snapshot and Version may be called from any thread.
#ifndef NIMB_DASHBOARD_FEED_H_
#define NIMB_DASHBOARD_FEED_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "cluster/v1alpha1/cluster.pb.h"
#include "machine/v1alpha1/machine.pb.h"
#include "src/base/context.h"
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

 private:
  void PollMetrics(const Context& ctx);
  // Starts the calls of one machine; `done` runs when they are over.
  void PollOne(const Context& ctx, size_t index, std::function<void()> done);
  // Records what one machine's calls answered.
  void Polled(size_t index, const Expected<machine::v1alpha1::GetMetricsResponse>& metrics,
              const std::optional<Expected<cluster::v1alpha1::GetK3sStatusResponse>>& k3s);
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
};

// The percentage of memory in use, if the machine reported its total.
std::optional<double> MemoryUsedPercent(const machine::v1alpha1::MemoryMetrics& memory);
// The used percentage of the fullest disk, if any disk has a size.
std::optional<double> FullestDiskPercent(
    const google::protobuf::RepeatedPtrField<machine::v1alpha1::DiskMetrics>& disks);

}  // namespace nimb::dashboard

#endif  // NIMB_DASHBOARD_FEED_H_
