// A probe asks one machine what a scrape shows of it (status, metrics, k3s
// status, version) and turns the answers, or the failure, into the body of
// a /probe answer. AskMachine is the one place that makes the calls, so
// that the way calls are made can change without touching the rest.
//
// Thread-safety: AskMachine may run on many threads at once; the rest are
// pure functions.
#ifndef NIMB_EXPORTER_PROBE_H_
#define NIMB_EXPORTER_PROBE_H_

#include <grpcpp/channel.h>

#include <memory>
#include <string>

#include "absl/time/time.h"
#include "cluster/v1alpha1/cluster.pb.h"
#include "machine/v1alpha1/machine.pb.h"
#include "src/base/context.h"
#include "src/base/error.h"

namespace nimb::exporter {

struct MachineAnswers {
  machine::v1alpha1::GetStatusResponse status;
  machine::v1alpha1::GetMetricsResponse metrics;
  cluster::v1alpha1::GetK3sStatusResponse k3s;
  machine::v1alpha1::GetVersionResponse version;
};

// The four answers of the machine behind `channel`, under `ctx`; the first
// failed call fails the probe.
Expected<MachineAnswers> AskMachine(const Context& ctx,
                                    const std::shared_ptr<grpc::Channel>& channel);

// The exposition of a probe that took `duration`: nimb_probe_success and
// nimb_probe_duration_seconds always, the machine's families only when it
// answered.
std::string ProbeExposition(const Expected<MachineAnswers>& answers, absl::Duration duration);

}  // namespace nimb::exporter

#endif  // NIMB_EXPORTER_PROBE_H_
