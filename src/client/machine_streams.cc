#include "src/client/machine_streams.h"

#include <algorithm>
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
  // What the attempts of the stream have seen, for the next to skip.
  struct Seen {
    std::optional<absl::Time> last;
    bool skipping = false;
  };
  auto seen = std::make_shared<Seen>();
  follower.Follow(
      target, methods::kLogs, request,
      {.message =
           [seen, entry = std::move(callbacks.entry)](const dv::LogsResponse& response) {
             if (!response.has_entry()) return false;
             const absl::Time time = EntryTime(response.entry());
             if (seen->skipping && time <= *seen->last) return true;
             seen->skipping = false;
             seen->last = std::max(time, seen->last.value_or(time));
             entry(time, response.entry().data());
             return true;
           },
       .lost = std::move(callbacks.lost),
       .back = std::move(callbacks.back),
       .opening = [seen] { seen->skipping = seen->last.has_value(); }});
}

}  // namespace nimb::client
