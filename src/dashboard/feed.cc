#include "src/dashboard/feed.h"

#include <algorithm>

#include "absl/time/clock.h"
#include "src/base/rpc_status.h"
#include "src/client/async_call.h"
#include "src/client/fan_out.h"
#include "src/client/machine_streams.h"
#include "src/client/methods.h"
#include "src/output/cells.h"
#include "src/output/failures.h"

namespace nimb::dashboard {
namespace {

namespace mv = machine::v1alpha1;
namespace cv = cluster::v1alpha1;

std::string FailureCode(const Error& err) { return CodeName(output::FailureStatus(err).code); }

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
    fullest = std::max(fullest.value_or(used), used);
  }
  return fullest;
}

Feed::Feed(client::Fleet& fleet, absl::Duration interval, int parallel)
    : fleet_(fleet),
      interval_(interval),
      parallel_(parallel),
      history_length_(static_cast<size_t>(
          std::max<int64_t>(1, absl::IDivDuration(absl::Minutes(1), interval, &interval)))),
      targets_(fleet.Targets()),
      rows_(BlankRows(targets_, WithContext())) {}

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
          Record(i, [&](MachineRow& row) {
            row.node = output::PrintableCell(status.node_id());
            row.stage = output::EnumCell(mv::MachineStage_Name(status.stage()), status.stage(),
                                         "MACHINE_STAGE_");
            row.ready = status.ready();
            row.failure.clear();
            row.answered = absl::Now();
          });
        },
        [this, i](const Error& err) {
          Record(i, [&](MachineRow& row) { row.failure = FailureCode(err); });
        });
  }
  threads_.emplace_back([this, feed = feed] { PollMetrics(feed); });
}

void Feed::PollMetrics(const Context& ctx) {
  for (absl::Time round = absl::Now(); !ctx.Done(); round += interval_) {
    client::RunBounded(targets_.size(), parallel_, [&](size_t index, std::function<void()> done) {
      PollOne(ctx, index, std::move(done));
    });
    // A round that took longer than the interval is followed at once.
    round = std::max(round, absl::Now() - interval_);
    if (ctx.WaitFor(round + interval_ - absl::Now())) return;
  }
}

void Feed::PollOne(const Context& ctx, size_t index, std::function<void()> done) {
  if (ctx.Done()) return done();
  Expected<std::shared_ptr<grpc::Channel>> channel = fleet_.Connection(targets_[index]);
  if (!channel) {
    Record(index, [&](MachineRow& row) { row.failure = FailureCode(channel.error()); });
    return done();
  }
  auto [request, end_request] = fleet_.RequestContext(ctx);
  // Both calls share the request's deadline; k3s is asked only of a
  // machine that answered.
  auto finish = [this, ctx, index, end_request, done](
                    const Expected<mv::GetMetricsResponse>& metrics,
                    const std::optional<Expected<cv::GetK3sStatusResponse>>& k3s) {
    end_request();
    if (!ctx.Done()) Polled(index, metrics, k3s);
    done();
  };
  // The fleet keeps the channel until the feed is gone.
  grpc::Channel& kept = **channel;
  client::StartUnaryCall(
      request, kept, client::methods::kGetMetrics, mv::GetMetricsRequest(),
      [request, &kept, finish](Expected<mv::GetMetricsResponse> metrics) {
        if (!metrics) return finish(metrics, std::nullopt);
        client::StartUnaryCall(
            request, kept, client::methods::kGetK3sStatus, cv::GetK3sStatusRequest(),
            [finish, metrics](Expected<cv::GetK3sStatusResponse> k3s) { finish(metrics, k3s); });
      });
}

void Feed::Polled(size_t index, const Expected<mv::GetMetricsResponse>& metrics,
                  const std::optional<Expected<cv::GetK3sStatusResponse>>& k3s) {
  Record(index, [&](MachineRow& row) {
    if (!metrics) {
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
    // k3s may be off or refused on its own; that is its cell's business.
    const Expected<cv::GetK3sStatusResponse>& phase = *k3s;
    row.k3s_phase = phase ? output::EnumCell(cv::K3sPhase_Name(phase->status().phase()),
                                             phase->status().phase(), "K3S_PHASE_")
                          : FailureCode(phase.error());
    row.failure.clear();
    row.answered = absl::Now();
  });
}

template <class Change>
void Feed::Record(size_t index, Change change) {
  rows_.Record([&](std::vector<MachineRow>& rows) { change(rows[index]); });
}

}  // namespace nimb::dashboard
