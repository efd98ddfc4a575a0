/*
 * Keeps a mutex-guarded count of work in progress and wakes the waiters when it drops to zero.
 */
#include "src/base/in_flight.h"

namespace nimb {

void InFlight::Begin() {
  std::lock_guard lock(mu_);
  ++count_;
}

void InFlight::End() {
  std::lock_guard lock(mu_);
  if (--count_ == 0) none_.notify_all();
}

void InFlight::WaitUntilNone() {
  std::unique_lock lock(mu_);
  none_.wait(lock, [this] { return count_ == 0; });
}

}  // namespace nimb
