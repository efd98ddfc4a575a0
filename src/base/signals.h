// SignalWatcher turns SIGINT and SIGTERM into cancellation of the command's
// context. BlockTerminationSignals must run before any other thread exists
// (gRPC starts threads of its own), so that every thread inherits the mask
// and the signals reach only the watcher. The first signal cancels; later
// ones are absorbed until the process exits.
//
// Thread-safety: Start and Stop are called from the main thread; the watcher
// runs on its own thread.
#ifndef NIMB_BASE_SIGNALS_H_
#define NIMB_BASE_SIGNALS_H_

#include <atomic>
#include <thread>

#include "src/base/context.h"

namespace nimb {

// Blocks SIGINT and SIGTERM in the calling thread and its future threads.
void BlockTerminationSignals();

class SignalWatcher {
 public:
  // Starts the watcher; `cancel` runs on the first signal.
  explicit SignalWatcher(CancelFunc cancel);
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;
  // Stops watching; pending and later signals stay blocked.
  ~SignalWatcher();

 private:
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace nimb

#endif  // NIMB_BASE_SIGNALS_H_
