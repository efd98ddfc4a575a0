/*
 * Keeps a table of machine rows current from two sources: status streams that push changes, and a
 * polling thread that asks for metrics and k3s statuses. Stream callbacks write their row and,
 * when stage or readiness changed, queue its index and wake the polling thread, which then asks
 * for that machine's k3s status between rounds. Rows, queued changes and focus each have their own
 * lock. Start must run before anything is gathered, and the destructor cancels, joins and drops
 * the streams in that order.
 */
#include "src/dashboard/feed.h"

#include <algorithm>

#include "absl/time/clock.h"
#include "src/base/rpc_status.h"
#include "src/client/machine_streams.h"
#include "src/client/methods.h"
#include "src/output/cells.h"
#include "src/output/failures.h"

namespace nimb::dashboard {
namespace {

namespace mv = machine::v1alpha1;
namespace cv = cluster::v1alpha1;

// Gives the code without the message, short enough for the table cell it ends up in.
std::string FailureCode(const Error& err) { return CodeName(output::FailureStatus(err).code); }

// A missing value is stored as NaN rather than skipped, so the CPU and memory histories gain one
// sample per answer and stay aligned.
void AddSample(std::deque<double>& history, std::optional<double> value, size_t limit) {
  history.push_back(value.value_or(std::nan("")));
  while (history.size() > limit) history.pop_front();
}

// A row for each target, naming its context when `with_context`.
std::vector<MachineRow> BlankRows(const std::vector<client::ContextTarget>& targets,
                                  bool with_context) {
  std::vector<MachineRow> rows;
  for (const client::ContextTarget& target : targets) {
    MachineRow row;
    if (with_context) row.context = target.context;
    row.target = target.target;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

// A total of zero counts as not reported, which also avoids dividing by zero. Capping available at
// the total keeps the unsigned subtraction from wrapping: 8 total with 2 available gives 75, and 8
// with 9 gives 0.
std::optional<double> MemoryUsedPercent(const mv::MemoryMetrics& memory) {
  if (memory.total_bytes() == 0) return std::nullopt;
  const uint64_t available = std::min(memory.available_bytes(), memory.total_bytes());
  return 100.0 * static_cast<double>(memory.total_bytes() - available) /
         static_cast<double>(memory.total_bytes());
}

std::optional<double> FullestDiskPercent(
    const google::protobuf::RepeatedPtrField<mv::DiskMetrics>& disks) {
  std::optional<double> fullest;
  for (const mv::DiskMetrics& disk : disks) {
    if (disk.total_bytes() == 0) continue;
    const uint64_t available = std::min(disk.available_bytes(), disk.total_bytes());
    const double used = 100.0 * static_cast<double>(disk.total_bytes() - available) /
                        static_cast<double>(disk.total_bytes());
    // On the first sized disk value_or yields `used` itself, so no starting value is needed. Disks
    // at 50 and 80 percent give 80.
    fullest = std::max(fullest.value_or(used), used);
  }
  return fullest;
}

// The history holds the whole intervals that fit in a minute, at least one: 30 samples at two
// seconds. IDivDuration writes its remainder into the parameter `interval`, which is harmless only
// because interval_ was copied from it first. The initializers also rely on the order of the
// members, as rows_ is built from targets_ and fleet_.
Feed::Feed(client::Fleet& fleet, absl::Duration interval, int parallel)
    : fleet_(fleet),
      interval_(interval),
      parallel_(parallel),
      history_length_(static_cast<size_t>(
          std::max<int64_t>(1, absl::IDivDuration(absl::Minutes(1), interval, &interval)))),
      targets_(fleet.Targets()),
      rows_(BlankRows(targets_, WithContext())),
      // Every machine's k3s status is due in the first interval.
      intervals_since_k3s_(targets_.size(), kK3sEvery) {}

// Cancelling first wakes the polling thread, without which the join could wait out an interval.
// The follower is dropped explicitly because it is declared before rows_ and the change queue, and
// would otherwise outlive the members its callbacks use.
Feed::~Feed() {
  if (stop_) stop_();
  for (std::thread& thread : threads_) thread.join();
  follower_.reset();
}

void Feed::Start(const Context& ctx) {
  auto [feed, stop] = Context::WithCancel(ctx);
  stop_ = stop;
  follower_ = std::make_unique<client::Follower>(feed, fleet_, client::StatusFollowOptions());
  for (size_t i = 0; i < targets_.size(); ++i) {
    client::FollowStatus(
        *follower_, targets_[i],
        [this, i](const mv::MachineStatus& status) {
          bool changed = false;
          Record(i, [&](MachineRow& row) {
            const std::string stage = output::EnumCell(mv::MachineStage_Name(status.stage()),
                                                       status.stage(), "MACHINE_STAGE_");
            // The first status only fills an empty row and is no change; the first polling round
            // asks for k3s anyway.
            changed = !row.stage.empty() && (row.stage != stage || row.ready != status.ready());
            row.node = output::PrintableCell(status.node_id());
            row.stage = stage;
            row.ready = status.ready();
            row.failure.clear();
            row.answered = absl::Now();
          });
          if (!changed) return;
          {
            std::lock_guard lock(changes_mu_);
            changes_.push_back(i);
          }
          changed_.notify_one();
        },
        [this, i](const Error& err) {
          // Only the failure is set: the last stage, readiness and answer time stay, so the row
          // can be shown as stale.
          Record(i, [&](MachineRow& row) { row.failure = FailureCode(err); });
        });
  }
  // Wakes the feed's thread from its wait between intervals; runs at the
  // latest when the destructor stops the feed.
  feed.OnCancel([this] {
    {
      std::lock_guard lock(changes_mu_);
      stopping_ = true;
    }
    changed_.notify_one();
  });
  threads_.emplace_back([this, feed = feed] { Poll(feed); });
}

void Feed::Focus(std::optional<size_t> index, K3sListener listener) {
  std::lock_guard lock(focus_mu_);
  focus_ = index;
  k3s_listener_ = std::move(listener);
}

void Feed::Poll(const Context& ctx) {
  // Rounds are planned from the previous planned time, so short delays do not add up. After an
  // overrun the plan moves forward: at a two-second interval, a round from 0 to 5 is replanned as
  // 3, its wait ends at 5, and missed rounds are not made up.
  for (absl::Time round = absl::Now(); !ctx.Done(); round += interval_) {
    PollRound(ctx);
    // A round that took longer than the interval is followed at once.
    round = std::max(round, absl::Now() - interval_);
    for (std::vector<size_t> changed;
         !(changed = WaitForChanges(ctx, round + interval_)).empty();) {
      client::CallBurst burst(ctx, fleet_, parallel_);
      for (size_t index : changed) AskK3s(ctx, burst, index);
      burst.Run();
    }
  }
}

void Feed::PollRound(const Context& ctx) {
  client::CallBurst burst(ctx, fleet_, parallel_);
  for (size_t i = 0; i < targets_.size(); ++i) {
    const bool k3s_due = K3sDue(i);
    // The callback holds references to `ctx` and `burst`, and may add a k3s call to the burst
    // while it is still running, so both must live until Run is done.
    burst.Add(targets_[i], client::methods::kGetMetrics, mv::GetMetricsRequest(),
              [this, &ctx, &burst, i, k3s_due](Expected<mv::GetMetricsResponse> metrics) {
                if (ctx.Done()) return;
                RecordMetrics(i, metrics);
                // k3s is asked only of a machine that answered.
                if (metrics && k3s_due) AskK3s(ctx, burst, i);
              });
  }
  burst.Run();
}

bool Feed::K3sDue(size_t index) {
  // The count starts at kK3sEvery, so the first round is due. It is reset only when k3s is asked,
  // so a machine that fails its metrics stays due until it answers.
  if (++intervals_since_k3s_[index] >= kK3sEvery) return true;
  std::lock_guard lock(focus_mu_);
  return focus_ == index;
}

void Feed::AskK3s(const Context& ctx, client::CallBurst& burst, size_t index) {
  intervals_since_k3s_[index] = 0;
  burst.Add(targets_[index], client::methods::kGetK3sStatus, cv::GetK3sStatusRequest(),
            [this, &ctx, index](Expected<cv::GetK3sStatusResponse> k3s) {
              if (!ctx.Done()) RecordK3s(index, k3s);
            });
}

std::vector<size_t> Feed::WaitForChanges(const Context& ctx, absl::Time until) {
  std::unique_lock lock(changes_mu_);
  // The predicate also catches a change queued before the wait began, whose notification would
  // otherwise be lost. On a timeout the queue is empty, so the result is empty too and ends the
  // caller's loop.
  changed_.wait_until(lock, absl::ToChronoTime(until),
                      [&] { return !changes_.empty() || stopping_; });
  if (stopping_ || ctx.Done()) return {};
  std::vector<size_t> changed;
  changed.swap(changes_);
  // A machine that changed several times is asked once: 3, 1, 3 becomes 1, 3.
  std::ranges::sort(changed);
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  return changed;
}

void Feed::RecordMetrics(size_t index, const Expected<mv::GetMetricsResponse>& metrics) {
  Record(index, [&](MachineRow& row) {
    if (!metrics) {
      // Earlier figures stay in the row and no sample is added.
      row.failure = FailureCode(metrics.error());
      return;
    }
    const mv::Metrics& m = metrics->metrics();
    row.cpu_percent = m.cpu().usage_ratio() * 100;
    row.load_1 = m.cpu().load_1();
    row.memory_percent = MemoryUsedPercent(m.memory());
    row.disk_percent = FullestDiskPercent(m.disks());
    AddSample(row.cpu_history, row.cpu_percent, history_length_);
    AddSample(row.memory_history, row.memory_percent, history_length_);
    row.failure.clear();
    row.answered = absl::Now();
  });
}

void Feed::RecordK3s(size_t index, const Expected<cv::GetK3sStatusResponse>& k3s) {
  // k3s may be off or refused on its own; that is its cell's business.
  Record(index, [&](MachineRow& row) {
    row.k3s_phase = k3s ? output::EnumCell(cv::K3sPhase_Name(k3s->status().phase()),
                                           k3s->status().phase(), "K3S_PHASE_")
                        : FailureCode(k3s.error());
  });
  // Calling the listener under the lock is what lets Focus promise that the old one has finished.
  // The listener must therefore not call Focus itself, as the mutex is not recursive.
  std::lock_guard lock(focus_mu_);
  if (focus_ == index && k3s_listener_) k3s_listener_(k3s);
}

template <class Change>
void Feed::Record(size_t index, Change change) {
  rows_.Record([&](std::vector<MachineRow>& rows) { change(rows[index]); });
}

}  // namespace nimb::dashboard
