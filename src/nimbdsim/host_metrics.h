// Resource figures of the host the daemon runs on, read from /proc and
// statvfs: CPU time counters, load averages, memory, and the mounted block
// device file systems with their I/O counters. The parsers are separate so
// that each /proc format can be tested on a fixed text.
//
// Thread-safety: pure functions and a stateless reader; safe from any
// thread.
#ifndef NIMB_NIMBDSIM_HOST_METRICS_H_
#define NIMB_NIMBDSIM_HOST_METRICS_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "machine/v1alpha1/machine.pb.h"
#include "src/base/error.h"
#include "src/base/file_system.h"  // ReadWholeFile, for the files of /proc

namespace nimb::nimbdsim {

// The aggregate "cpu" line of /proc/stat, in clock ticks.
struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};
Expected<CpuTimes> ParseCpuTimes(std::string_view proc_stat);
// Busy share of the time between two readings; 0 if no time passed.
double CpuUsageRatio(const CpuTimes& before, const CpuTimes& after);

struct LoadAverages {
  double load_1 = 0, load_5 = 0, load_15 = 0;
};
Expected<LoadAverages> ParseLoadAverages(std::string_view proc_loadavg);

struct MemoryFigures {
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
};
Expected<MemoryFigures> ParseMemoryFigures(std::string_view proc_meminfo);

// Mounts of block devices ("/dev/..."), octal escapes decoded; a mount
// point mounted over keeps only its last (visible) entry.
struct Mount {
  std::string device;  // "/dev/vda"
  std::string mount_point;
};
std::vector<Mount> ParseBlockDeviceMounts(std::string_view proc_mounts);

// Bytes read and written per device name ("vda"), from /proc/diskstats.
struct DiskCounters {
  uint64_t read_bytes = 0;
  uint64_t written_bytes = 0;
};
std::map<std::string, DiskCounters> ParseDiskStats(std::string_view proc_diskstats);

// Reads the figures of this host; `cpu_usage_ratio` comes from a sampler
// (cpu_sampler.h) since it needs two readings over time.
class HostMetrics {
 public:
  explicit HostMetrics(std::string proc_root = "/proc") : proc_(std::move(proc_root)) {}
  // Parts the host cannot provide are left empty rather than failing the
  // whole answer.
  machine::v1alpha1::Metrics Collect(double cpu_usage_ratio) const;
  Expected<CpuTimes> ReadCpuTimes() const;
  Expected<MemoryFigures> ReadMemory() const;

 private:
  std::string proc_;
};

// Replaces the CPU usage, the load averages and the available memory of
// `metrics` with waves of a minute whose phase follows `node`, so that a
// simulated fleet shows figures that move, differ between machines and are
// the same at the same moment of every run. Usage goes from 10 % to 90 %,
// load 1 is four times usage and memory in use from 20 % to 70 % of the
// host's total (8 GiB when the host gave none).
void SimulateLoad(std::string_view node, absl::Time now, machine::v1alpha1::Metrics* metrics);

// Share of space still available on the file system holding `path`, 0 to 1.
Expected<double> AvailableSpaceRatio(const std::string& path);

}  // namespace nimb::nimbdsim

#endif  // NIMB_NIMBDSIM_HOST_METRICS_H_
