/*
 * Collects figures about the calling process from getrusage, getrlimit and /proc/self and appends
 * them to the Exposition. Each source is checked on its own, so a failing one costs only its own
 * family; the start time comes from the caller and is always written.
 */
#include "src/exporter/process_metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace nimb::exporter {

void WriteProcessMetrics(Exposition& out, absl::Time start) {
  rusage usage = {};
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    // User and system time are added as whole seconds and microseconds first: 1 s 600000 us and 2
    // s 700000 us give 3 + 1.3 = 4.3.
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    out.Single("process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.", cpu);
  }
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  // statm counts in pages, and the first field is read only to reach the second, the resident
  // size.
  if (statm >> pages >> resident) {
    out.Single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
               static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)));
  }
  std::error_code ec;
  double open = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++open;
  }
  // A failed increment also ends the loop, so `ec` is tested again to keep a partial count from
  // being reported.
  if (!ec) out.Single("process_open_fds", "gauge", "Number of open file descriptors.", open);
  rlimit files = {};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    out.Single("process_max_fds", "gauge", "Maximum number of open file descriptors.",
               static_cast<double>(files.rlim_cur));
  }
  out.Single("process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.",
             absl::ToDoubleSeconds(start - absl::UnixEpoch()));
}

}  // namespace nimb::exporter
