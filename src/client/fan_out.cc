#include "src/client/fan_out.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "src/client/target.h"

namespace nimb::client::internal {

size_t WorkerCount(size_t count, int limit) {
  return limit > 0 && static_cast<size_t>(limit) <= count ? limit : count;
}

void ForEachIndexConcurrently(size_t count, size_t workers,
                              const std::function<void(size_t)>& serve) {
  if (count == 0) return;

  // The queue holds 0..count-1 in order before any worker starts, so it is
  // just a cursor; taking work never blocks.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t index; (index = next.fetch_add(1)) < count;) serve(index);
  };

  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t w = 0; w < workers; ++w) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      // Out of threads: the workers already running take the rest.
      break;
    }
  }
  if (threads.empty()) work();
  for (std::thread& thread : threads) thread.join();
}

ChannelSchedule::ChannelSchedule(const Context& parent, Factory& factory,
                                 const std::vector<std::string>& targets, size_t workers)
    : parent_(parent),
      factory_(factory),
      targets_(targets),
      workers_(workers),
      keys_(targets.size()),
      // The first targets are taken by the workers at once; their calls
      // connect them.
      connect_next_(workers) {
  for (size_t i = 0; i < targets.size(); ++i) {
    Expected<std::string> key = NormalizeTarget(targets[i]);
    if (!key) continue;
    keys_[i] = *std::move(key);
    ++users_left_[keys_[i]];
  }
}

void ChannelSchedule::Starting(size_t index) {
  const size_t end = std::min(targets_.size(), index + 1 + workers_);
  std::lock_guard<std::mutex> lock(mu_);
  // Every index at or below `index` is out of the window from here on, so
  // a channel released after its last call is never connected again.
  for (; connect_next_ < end; ++connect_next_) {
    if (keys_[connect_next_].empty() || parent_.Err()) continue;
    Expected<std::shared_ptr<grpc::Channel>> channel = factory_.Connection(targets_[connect_next_]);
    // Connecting happens in the background; its failure, if any, is what
    // the target's call reports.
    if (channel) (*channel)->GetState(/*try_to_connect=*/true);
  }
}

void ChannelSchedule::Finished(size_t index) {
  if (keys_[index].empty()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (--users_left_[keys_[index]] > 0) return;
  }
  factory_.Release(targets_[index]);
}

}  // namespace nimb::client::internal
