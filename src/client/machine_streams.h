// The management API's two long-lived streams as a Follower follows them:
// a machine's status (WatchStatus) and one of its logs (Logs with follow
// set), each with the attempt limit it needs and the failure a stream the
// machine ends counts as. Shared by every command and view that keeps
// such a stream open.
//
// Thread-safety: the functions are called from the follower's owner's
// thread; the callbacks run on gRPC's threads as Follower describes.
#ifndef NIMB_CLIENT_MACHINE_STREAMS_H_
#define NIMB_CLIENT_MACHINE_STREAMS_H_

#include <functional>
#include <string>

#include "absl/time/time.h"
#include "diagnostics/v1alpha1/diagnostics.pb.h"
#include "machine/v1alpha1/machine.pb.h"
#include "src/base/error.h"
#include "src/client/fleet.h"
#include "src/client/follower.h"

namespace nimb::client {

// How a status stream is followed: the request timeout bounds each
// attempt until its first status; a stream the machine ends counts as
// Unavailable "the machine ended the status stream".
FollowOptions StatusFollowOptions();

// Follows `target`'s status on `follower` (made with StatusFollowOptions):
// each status goes to `on_status` and each failed or ended attempt to
// `on_failure`, from the thread that received it; the stream is reopened
// after 1 s, then twice as long after each failed attempt up to 30 s, and
// a stream that delivered a status starts the back-off anew.
void FollowStatus(Follower& follower, const ContextTarget& target,
                  const std::function<void(const machine::v1alpha1::MachineStatus&)>& on_status,
                  const std::function<void(const Error&)>& on_failure);

// The time a log entry carries.
absl::Time EntryTime(const diagnostics::v1alpha1::LogEntry& entry);

// What FollowLog reports, each from the thread that received the stream's
// message or ended its attempt.
struct LogFollowCallbacks {
  // Each entry not seen before, in the machine's order.
  std::function<void(absl::Time timestamp, const std::string& data)> entry;
  // The open stream failed or ended; said once until it is back.
  std::function<void(const Error& err)> lost;
  // In place of `lost` when the stream never opened (the machine cannot be
  // reached); unset, `lost` says it.
  std::function<void(const Error& err)> unreachable = nullptr;
  // The stream answers again after a loss.
  std::function<void()> back;
  // In place of `back` when the reopened stream's first entry is later than
  // the last entry seen before (`last`): entries between the two may have
  // been lost meanwhile. Unset, `back` says it.
  std::function<void(absl::Time last, absl::Time first)> back_after_gap = nullptr;
};

// How a log stream is followed: each attempt first waits for its
// connection within the request timeout, at most `parallel` of them at
// once when positive; a stream the machine ends counts as Unavailable
// "the machine ended the log stream".
FollowOptions LogFollowOptions(int parallel);

// Follows the log `request` (with follow set) asks for on `target` with
// `follower` (made with LogFollowOptions). A stream that fails or ends is
// reopened with back-off (1 s doubling to 30 s, reset by an entry), asking
// for the last lines again; the entries at or before the last one already
// delivered are dropped.
void FollowLog(Follower& follower, const ContextTarget& target,
               const diagnostics::v1alpha1::LogsRequest& request, LogFollowCallbacks callbacks);

}  // namespace nimb::client

#endif  // NIMB_CLIENT_MACHINE_STREAMS_H_
