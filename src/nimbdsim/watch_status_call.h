// WatchStatus served on the callback API: after the call policy's delay
// (on a timer) and its injected failure, if any, the call sends what the
// StatusFeed shows it, one write at a time, the latest update waiting
// behind a write in flight. It ends when the client cancels or a write
// fails (CANCELLED "watch ended by the client") and when the daemon stops
// (UNAVAILABLE "the daemon is stopping"); no thread is held between
// changes.
//
// Thread-safety: the call's reactions, the feed's updates and the end run
// on any thread.
#ifndef NIMB_NIMBDSIM_WATCH_STATUS_CALL_H_
#define NIMB_NIMBDSIM_WATCH_STATUS_CALL_H_

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include "machine/v1alpha1/machine.pb.h"
#include "src/nimbdsim/call_policy.h"
#include "src/nimbdsim/status_feed.h"

namespace nimb::nimbdsim {

grpc::ServerWriteReactor<machine::v1alpha1::WatchStatusResponse>* ServeWatchStatus(
    grpc::CallbackServerContext* context, const CallPolicy& policy, StatusFeed& feed);

}  // namespace nimb::nimbdsim

#endif  // NIMB_NIMBDSIM_WATCH_STATUS_CALL_H_
