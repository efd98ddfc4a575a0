/*
 * Keeps recent records and a table of followers in a State that the buffer shares with its
 * subscriptions. Append and Open take the same lock, so a record is either in the tail or
 * delivered to the new follower, not both.
 */
#include "src/nimbdsim/log_buffer.h"

#include <algorithm>
#include <utility>

namespace nimb::nimbdsim {

class LogBuffer::Subscription final : public LogSubscription {
 public:
  Subscription(std::shared_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  // Taking the lock waits for a running Append, so no follower call is in progress afterwards. A
  // follower must therefore not destroy its own subscription.
  ~Subscription() override {
    std::lock_guard lock(state_->mu);
    state_->followers.erase(id_);
  }

 private:
  std::shared_ptr<State> state_;
  uint64_t id_;
};

// With a capacity of 0, the first Append would pop from an empty deque.
LogBuffer::LogBuffer(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

void LogBuffer::Append(LogRecord record) {
  std::lock_guard lock(state_->mu);
  for (const auto& [id, follower] : state_->followers) follower(record);
  if (state_->records.size() == capacity_) state_->records.pop_front();
  state_->records.push_back(std::move(record));
}

Expected<OpenedLog> LogBuffer::Open(size_t lines, LogFollower follower) {
  std::lock_guard lock(state_->mu);
  OpenedLog opened;
  const size_t count = std::min(lines, state_->records.size());
  opened.tail.assign(state_->records.end() - static_cast<std::ptrdiff_t>(count),
                     state_->records.end());
  if (follower) {
    const uint64_t id = state_->next_id++;
    state_->followers.emplace(id, std::move(follower));
    opened.following = std::make_unique<Subscription>(state_, id);
  }
  return opened;
}

}  // namespace nimb::nimbdsim
