// StreamBackoff spaces out the reopening of a long-lived stream (a status
// or log stream that is followed until the user stops it) after it failed or
// the machine ended it: 1 s, then twice as long after each attempt that
// delivered nothing, up to 30 s; an attempt that delivered something starts
// again at 1 s, so a machine that comes back is followed again at once and
// one that stays away is not asked more than twice a minute.
//
// Thread-safety: a value for one stream's thread.
#ifndef NIMB_CLIENT_STREAM_BACKOFF_H_
#define NIMB_CLIENT_STREAM_BACKOFF_H_

#include <algorithm>

#include "absl/time/time.h"

namespace nimb::client {

class StreamBackoff {
 public:
  static constexpr absl::Duration kFirst = absl::Seconds(1);
  static constexpr absl::Duration kMost = absl::Seconds(30);

  // How long to wait before the next attempt, after one that `delivered`
  // something or not.
  absl::Duration Next(bool delivered) {
    if (delivered) next_ = kFirst;
    const absl::Duration wait = next_;
    next_ = std::min(next_ * 2, kMost);
    return wait;
  }

 private:
  absl::Duration next_ = kFirst;
};

}  // namespace nimb::client

#endif  // NIMB_CLIENT_STREAM_BACKOFF_H_
