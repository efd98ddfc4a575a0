// StatusFeed tells the watchers of the machine's status what to send: the
// status as each watcher starts, then the status again whenever what a
// watcher is told changes (everything but the moment of observation and
// the wording of condition messages). The machine's own changes (a
// configuration applied, a reboot or shutdown started or ended) are seen
// the moment they happen; the host's resources are looked at once per
// interval. One thread does this for every watcher at once, started with
// the first: a watch costs nothing while nothing changes.
//
// Thread-safety: all methods may be called from any thread. A watcher is
// called under the feed's lock, on the feed's thread or in Add.
#ifndef NIMB_NIMBDSIM_STATUS_FEED_H_
#define NIMB_NIMBDSIM_STATUS_FEED_H_

#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "machine/v1alpha1/machine.pb.h"
#include "src/nimbdsim/machine_state.h"

namespace nimb::nimbdsim {

class StatusFeed {
 public:
  // One watch of the status.
  class Watcher {
   public:
    virtual ~Watcher() = default;
    // An update to send: the first status, or one that differs from the
    // last shown to this watcher.
    virtual void Show(const machine::v1alpha1::WatchStatusResponse& update) = 0;
    // The daemon is stopping: the watcher is no longer shown anything.
    virtual void Stopping() = 0;
  };

  // `machine` outlives the feed; `current` gives the status as it is now.
  StatusFeed(MachineState& machine, std::function<machine::v1alpha1::MachineStatus()> current);
  StatusFeed(const StatusFeed&) = delete;
  StatusFeed& operator=(const StatusFeed&) = delete;

  // Shows `watcher` the status now and every change from here on; false,
  // and nothing shown, once the daemon is stopping.
  bool Add(Watcher* watcher);
  // Once this returns, `watcher` is not called again.
  void Remove(Watcher* watcher);

 private:
  void Run(std::stop_token stop);
  // Shows the current status to every watcher for whom it is news;
  // requires mu_.
  void Publish();

  MachineState& machine_;
  const std::function<machine::v1alpha1::MachineStatus()> current_;
  std::mutex mu_;
  // Each watcher, with the state it was last shown (WatchedState).
  std::map<Watcher*, std::string> watchers_;  // guarded by mu_
  bool stopping_ = false;                     // guarded by mu_
  // Started by the first Add; guarded by mu_. Declared last, so that it is
  // joined before what it uses goes away.
  std::jthread thread_;
};

}  // namespace nimb::nimbdsim

#endif  // NIMB_NIMBDSIM_STATUS_FEED_H_
