// CpuSampler measures the host's CPU usage over a short window: a
// background thread reads the CPU time counters once per window, and
// UsageRatio returns the busy share of the last complete window, so that an
// answer never waits for a measurement.
//
// Thread-safety: UsageRatio may be called from any thread.
#ifndef NIMB_NIMBDSIM_CPU_SAMPLER_H_
#define NIMB_NIMBDSIM_CPU_SAMPLER_H_

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "absl/time/time.h"
#include "src/nimbdsim/host_metrics.h"

namespace nimb::nimbdsim {

class CpuSampler {
 public:
  using Reader = std::function<Expected<CpuTimes>()>;
  // Takes the first reading at once; until the first window has passed the
  // ratio covers the time since then.
  CpuSampler(Reader reader, absl::Duration window);
  CpuSampler(const CpuSampler&) = delete;
  CpuSampler& operator=(const CpuSampler&) = delete;
  ~CpuSampler();

  double UsageRatio();

 private:
  void Run();

  const Reader reader_;
  const absl::Duration window_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  CpuTimes window_start_;
  double last_ratio_ = 0;
  bool have_window_ = false;
  std::thread thread_;
};

}  // namespace nimb::nimbdsim

#endif  // NIMB_NIMBDSIM_CPU_SAMPLER_H_
