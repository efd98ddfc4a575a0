// LogBuffer keeps the most recent lines of a log in memory and hands new
// lines to followers as they are appended: the store behind the daemon's
// own log and the simulated k3s log.
//
// Thread-safety: all methods may be called from any thread. Followers run
// on the appending thread under the buffer's lock, so they must be quick and
// must not append to the same buffer.
#ifndef NIMB_NIMBDSIM_LOG_BUFFER_H_
#define NIMB_NIMBDSIM_LOG_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "src/nimbdsim/log_source.h"

namespace nimb::nimbdsim {

class LogBuffer final : public LogSource {
 public:
  explicit LogBuffer(size_t capacity);
  LogBuffer(const LogBuffer&) = delete;
  LogBuffer& operator=(const LogBuffer&) = delete;

  void Append(LogRecord record);
  Expected<OpenedLog> Open(size_t lines, LogFollower follower) override;

 private:
  class Subscription;

  // Shared with subscriptions, which may outlive a buffer's users.
  struct State {
    std::mutex mu;
    std::deque<LogRecord> records;
    std::map<uint64_t, LogFollower> followers;
    uint64_t next_id = 0;
  };
  const size_t capacity_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace nimb::nimbdsim

#endif  // NIMB_NIMBDSIM_LOG_BUFFER_H_
