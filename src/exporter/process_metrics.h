// The standard process_* families of an exporter's own /metrics, read from
// /proc for the calling process.
//
// Thread-safety: may be called from any thread.
#ifndef NIMB_EXPORTER_PROCESS_METRICS_H_
#define NIMB_EXPORTER_PROCESS_METRICS_H_

#include "absl/time/time.h"
#include "src/exporter/exposition.h"

namespace nimb::exporter {

// Appends process_cpu_seconds_total, process_resident_memory_bytes,
// process_open_fds, process_max_fds and process_start_time_seconds
// (`start`); a figure that cannot be read is left out.
void WriteProcessMetrics(Exposition& out, absl::Time start);

}  // namespace nimb::exporter

#endif  // NIMB_EXPORTER_PROCESS_METRICS_H_
