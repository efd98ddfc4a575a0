/*
 * Turns successive CPU time readings into a busy share, which the thread and UsageRatio exchange
 * under one mutex, released only while the thread waits.
 */
#include "src/nimbdsim/cpu_sampler.h"

#include <chrono>
#include <utility>

namespace nimb::nimbdsim {

CpuSampler::CpuSampler(Reader reader, absl::Duration window)
    : reader_(std::move(reader)), window_(window) {
  if (auto times = reader_()) window_start_ = *times;
  thread_ = std::thread([this] { Run(); });
}

CpuSampler::~CpuSampler() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so the thread cannot miss it between its check and its wait.
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

double CpuSampler::UsageRatio() {
  std::lock_guard lock(mu_);
  if (have_window_) return last_ratio_;
  // No full window yet: measure from the first reading up to now.
  Expected<CpuTimes> now = reader_();
  return now ? CpuUsageRatio(window_start_, *now) : 0;
}

void CpuSampler::Run() {
  std::unique_lock lock(mu_);
  while (!wake_.wait_for(lock, absl::ToChronoMilliseconds(window_), [this] { return stopping_; })) {
    Expected<CpuTimes> now = reader_();
    // A failed reading keeps the old start, so the next ratio spans both windows.
    if (!now) continue;
    last_ratio_ = CpuUsageRatio(window_start_, *now);
    window_start_ = *now;
    have_window_ = true;
  }
}

}  // namespace nimb::nimbdsim
