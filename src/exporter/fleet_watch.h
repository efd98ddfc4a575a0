// FleetWatch keeps the exporter's view of the fleet: the selected contexts
// of the client configuration, re-read whenever the file changes (so that
// a merge of new contexts reaches discovery without a restart), and one
// client::Fleet over them whose channels stay warm between scrapes. A
// channel unused for kIdleRelease is released; the next probe of its
// machine connects again.
//
// Thread-safety: every method may be called from any thread; a mutex
// guards the snapshot and the record of uses.
#ifndef NIMB_EXPORTER_FLEET_WATCH_H_
#define NIMB_EXPORTER_FLEET_WATCH_H_

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "src/base/error.h"
#include "src/client/fleet.h"
#include "src/clientconfig/config.h"

namespace nimb::exporter {

inline constexpr absl::Duration kIdleRelease = absl::Minutes(5);

// Which contexts the exporter serves and where they come from.
struct FleetSource {
  // The client configuration file, watched for changes.
  std::string config_path;
  // Reads the file and resolves the selected contexts.
  std::function<Expected<std::vector<clientconfig::ResolvedContext>>()> resolve;
  absl::Duration timeout = absl::ZeroDuration();  // each request's
  bool maintenance = false;                       // as client::FleetOptions
  std::string fingerprint = {};
};

// The fleet as one reading of the file made it; closed when the last
// holder lets go.
struct FleetSnapshot {
  std::vector<clientconfig::ResolvedContext> contexts;
  std::unique_ptr<client::Fleet> fleet;
  ~FleetSnapshot();
  // Whether `context` is selected and lists `target`.
  bool Serves(const client::ContextTarget& target) const;
};

class FleetWatch {
 public:
  // Reads the file once; fails as `source.resolve` or client::NewFleet do.
  static Expected<std::unique_ptr<FleetWatch>> Start(FleetSource source);

  // The current snapshot, re-read first when the file changed since the
  // last reading. A change that does not load keeps the last good
  // snapshot and is reported once through `on_reload_error`.
  std::shared_ptr<const FleetSnapshot> Current(
      const std::function<void(const Error&)>& on_reload_error);

  // Records a use of `target`'s channel at `now`.
  void Touch(const client::ContextTarget& target, absl::Time now);
  // Releases the channels of the current snapshot unused since
  // `now - kIdleRelease`.
  void ReleaseIdle(absl::Time now);

 private:
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified = {};
    bool operator==(const FileIdentity& o) const {
      return device == o.device && inode == o.inode && size == o.size &&
             modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
    }
  };
  FleetWatch(FleetSource source, FileIdentity identity,
             std::shared_ptr<const FleetSnapshot> snapshot);
  static FileIdentity Identify(const std::string& path);
  static Expected<std::shared_ptr<const FleetSnapshot>> Read(const FleetSource& source);

  const FleetSource source_;
  std::mutex mu_;
  FileIdentity identity_;                                 // guarded by mu_
  std::shared_ptr<const FleetSnapshot> snapshot_;         // guarded by mu_
  std::map<client::ContextTarget, absl::Time> last_use_;  // guarded by mu_
};

// The http_sd answer: one target group per context, in name order, with
// the context as both a target label and the probe's parameter.
std::string TargetGroupsJson(const std::vector<clientconfig::ResolvedContext>& contexts);

}  // namespace nimb::exporter

#endif  // NIMB_EXPORTER_FLEET_WATCH_H_
