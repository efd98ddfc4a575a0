// KernelLog serves the kernel's message buffer (/dev/kmsg) as a LogSource:
// each record becomes one line "[seconds.micros] message", as dmesg shows
// it. Following starts one reader thread per subscription that waits for new
// records and stops as soon as the subscription is destroyed.
//
// Thread-safety: Open may run concurrently; each opening reads its own file
// descriptor.
#ifndef NIMB_NIMBDSIM_KERNEL_LOG_H_
#define NIMB_NIMBDSIM_KERNEL_LOG_H_

#include <optional>
#include <string>
#include <string_view>

#include "src/nimbdsim/log_source.h"

namespace nimb::nimbdsim {

class KernelLog final : public LogSource {
 public:
  explicit KernelLog(std::string path = "/dev/kmsg") : path_(std::move(path)) {}
  // Fails with the open error when the device is not readable.
  Expected<OpenedLog> Open(size_t lines, LogFollower follower) override;

 private:
  const std::string path_;
};

// One /dev/kmsg record ("priority,sequence,microseconds,flags;text" and
// optional continuation lines) as a log line; `boot_time` is the wall-clock
// moment at which the kernel's clock started. Nothing for a malformed record.
std::optional<LogRecord> ParseKernelRecord(std::string_view record, absl::Time boot_time);

}  // namespace nimb::nimbdsim

#endif  // NIMB_NIMBDSIM_KERNEL_LOG_H_
