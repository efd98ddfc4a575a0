/*
 * Supplies a Follower with the options and handlers for a machine's status stream and its log
 * stream. Statuses pass straight to the caller. A log stream needs a memory across attempts,
 * because a reopened one sends old lines again: its handlers share one Seen record, in which
 * `opening` turns on skipping, `back` leaves a mark, and the next message acts on both. The record
 * has no lock and relies on the follower never running one stream's handlers at once.
 */
#include "src/client/machine_streams.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "src/client/methods.h"

namespace nimb::client {
namespace {

namespace dv = diagnostics::v1alpha1;
namespace mv = machine::v1alpha1;

constexpr char kStatusStreamEnded[] = "the machine ended the status stream";

}  // namespace

FollowOptions StatusFollowOptions() {
  return {.limit = AttemptLimit::kFirstMessage, .ended_message = kStatusStreamEnded};
}

void FollowStatus(Follower& follower, const ContextTarget& target,
                  const std::function<void(const mv::MachineStatus&)>& on_status,
                  const std::function<void(const Error&)>& on_failure) {
  follower.Follow(target, methods::kWatchStatus, mv::WatchStatusRequest(),
                  {.message =
                       [on_status](const mv::WatchStatusResponse& response) {
                         on_status(response.status());
                         return true;
                       },
                   .failed = on_failure});
}

absl::Time EntryTime(const dv::LogEntry& entry) {
  return absl::FromUnixSeconds(entry.timestamp().seconds()) +
         absl::Nanoseconds(entry.timestamp().nanos());
}

FollowOptions LogFollowOptions(int parallel) {
  return {.limit = AttemptLimit::kConnection,
          .parallel = parallel,
          .ended_message = "the machine ended the log stream"};
}

void FollowLog(Follower& follower, const ContextTarget& target, const dv::LogsRequest& request,
               LogFollowCallbacks callbacks) {
  // What the attempts of the stream have seen, for the next to skip, and
  // whether the stream is back, which is said with its first message (the
  // follower reports it just before handing that message over).
  struct Seen {
    std::optional<absl::Time> last;
    bool skipping = false;
    bool back = false;
  };
  auto seen = std::make_shared<Seen>();
  // Taken out first, because the message handler below moves the whole of `callbacks` away before
  // `.lost` and `.unreachable` are initialised.
  std::function<void(const Error&)> lost = std::move(callbacks.lost);
  std::function<void(const Error&)> unreachable = std::move(callbacks.unreachable);
  follower.Follow(
      target, methods::kLogs, request,
      {.message =
           [seen, callbacks = std::move(callbacks)](const dv::LogsResponse& response) {
             const std::optional<absl::Time> time =
                 response.has_entry() ? std::optional(EntryTime(response.entry())) : std::nullopt;
             // Reads and clears the mark, so a return is said once. With the last entry at 10 s, a
             // first entry at 12 s reports a gap from 10 to 12; one at 8 s overlaps and is a plain
             // `back`.
             if (std::exchange(seen->back, false)) {
               if (time && seen->last && *time > *seen->last && callbacks.back_after_gap) {
                 callbacks.back_after_gap(*seen->last, *time);
               } else if (callbacks.back) {
                 callbacks.back();
               }
             }
             // A message without an entry does not reset the back-off.
             if (!time) return false;
             // Skipping is on only when `last` is set. With `last` at 10 s, entries at 9 and 10
             // are dropped and one at 11 ends the skipping for this attempt.
             if (seen->skipping && *time <= *seen->last) return true;
             seen->skipping = false;
             // Never moves back: an entry at 9 s after one at 11 s is delivered, but `last` stays
             // at 11.
             seen->last = std::max(*time, seen->last.value_or(*time));
             callbacks.entry(*time, response.entry().data());
             return true;
           },
       .lost = std::move(lost),
       .unreachable = std::move(unreachable),
       .back = [seen] { seen->back = true; },
       .opening = [seen] { seen->skipping = seen->last.has_value(); }});
}

}  // namespace nimb::client
