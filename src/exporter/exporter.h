// The exporter: serves /probe, /targets, /metrics and / over the machines
// of the selected contexts until its context ends (SIGINT, SIGTERM). Probes
// reuse the watched fleet's warm channels; at most `parallel` run at once,
// and a probe that cannot start before its deadline answers 503. Each
// probe's outcome is one line on `log`, with the reason of a failure.
//
// Thread-safety: Run blocks its calling thread; it writes `log` from its
// handler threads under a mutex.
#ifndef NIMB_EXPORTER_EXPORTER_H_
#define NIMB_EXPORTER_EXPORTER_H_

#include <iosfwd>
#include <string>

#include "absl/time/time.h"
#include "common/v1alpha1/common.pb.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/exporter/fleet_watch.h"

namespace nimb::exporter {

inline constexpr char kDefaultListen[] = "127.0.0.1:9431";

struct ExporterOptions {
  std::string listen = kDefaultListen;
  int parallel = 4;
  absl::Duration timeout = absl::Seconds(10);  // the longest probe
  common::v1alpha1::VersionInfo build;
};

// Reads the fleet, listens (announcing "listening on ADDRESS" on `log`) and
// serves until `ctx` ends. Fails before serving when the configuration
// does not load or the address cannot be bound.
Error Run(const Context& ctx, FleetSource source, const ExporterOptions& options,
          std::ostream& log);

}  // namespace nimb::exporter

#endif  // NIMB_EXPORTER_EXPORTER_H_
