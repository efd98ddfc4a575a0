// InFlight counts work that has started and not yet ended (calls, timers,
// waits running on other threads), so that its owner can wait, before it
// goes away, until nothing it started can still call back into it.
//
// Thread-safety: every method may be called from any thread. Begin must
// not be called once a wait for none may have returned.
#ifndef NIMB_BASE_IN_FLIGHT_H_
#define NIMB_BASE_IN_FLIGHT_H_

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace nimb {

class InFlight {
 public:
  InFlight() = default;
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // A piece of work starts, and ends; each Begin is matched by one End.
  void Begin();
  void End();

  // Returns once every piece of work begun has ended.
  void WaitUntilNone();

 private:
  std::mutex mu_;
  std::condition_variable none_;
  size_t count_ = 0;  // guarded by mu_
};

}  // namespace nimb

#endif  // NIMB_BASE_IN_FLIGHT_H_
