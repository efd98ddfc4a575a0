// LogSource is one log that the diagnostics service can stream: the
// daemon's own, the simulated k3s log or the kernel's. Opening it yields the
// last lines that exist and, for a follower, a subscription that delivers
// later lines until it is destroyed.
//
// Thread-safety: implementations may be opened from any thread; followers
// are called from threads the source chooses, one line at a time.
#ifndef NIMB_NIMBDSIM_LOG_SOURCE_H_
#define NIMB_NIMBDSIM_LOG_SOURCE_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "src/base/error.h"

namespace nimb::nimbdsim {

struct LogRecord {
  absl::Time time;
  std::string text;  // one line, without its line end
};

// Delivery to a follower stops when this is destroyed: no call of the
// follower starts afterwards, and none is still running.
class LogSubscription {
 public:
  virtual ~LogSubscription() = default;
};

struct OpenedLog {
  std::vector<LogRecord> tail;                 // oldest first
  std::unique_ptr<LogSubscription> following;  // null without a follower
};

using LogFollower = std::function<void(const LogRecord&)>;

class LogSource {
 public:
  virtual ~LogSource() = default;
  // The last `lines` records and, when `follower` is set, a subscription
  // for every record that arrives after them (none is lost or repeated).
  virtual Expected<OpenedLog> Open(size_t lines, LogFollower follower) = 0;
};

}  // namespace nimb::nimbdsim

#endif  // NIMB_NIMBDSIM_LOG_SOURCE_H_
