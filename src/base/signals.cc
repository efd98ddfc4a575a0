/*
 * Takes SIGINT and SIGTERM with sigwait on a dedicated thread, so cancel runs as ordinary code and
 * not inside a signal handler. This relies on BlockTerminationSignals having run earlier, since
 * sigwait needs the signals blocked.
 */
#include "src/base/signals.h"

#include <pthread.h>
#include <signal.h>

namespace nimb {
namespace {
sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(CancelFunc cancel) {
  thread_ = std::thread([this, cancel = std::move(cancel)] {
    sigset_t set = TerminationSignals();
    bool cancelled = false;
    while (true) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) continue;
      if (stopping_.load()) return;
      if (!cancelled) {
        cancelled = true;
        cancel();
      }
    }
  });
}

SignalWatcher::~SignalWatcher() {
  // The flag must be set before the signal is sent. Otherwise the watcher could take the wake-up
  // for a real request and wait again, and join would never return.
  stopping_.store(true);
  // Wake the watcher with a signal aimed at its own thread only.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

}  // namespace nimb
