/*
 * Ties the exporter's contexts and their client fleet to the state of the configuration file. Each
 * request takes a shared snapshot; when the file's identity has changed, a new snapshot is built
 * and swapped in, while requests still holding the old one can finish on it. Recorded uses apply
 * to the current snapshot's fleet and let idle channels be released. Discovery renders the same
 * contexts as JSON.
 */
#include "src/exporter/fleet_watch.h"

#include <algorithm>
#include <utility>

#include "src/output/output_format.h"

namespace nimb::exporter {

FleetSnapshot::~FleetSnapshot() {
  if (fleet) (void)fleet->Close();
}

bool FleetSnapshot::Serves(const client::ContextTarget& target) const {
  for (const clientconfig::ResolvedContext& context : contexts) {
    if (context.name != target.context) continue;
    const std::vector<std::string> targets = context.Targets();
    // The binary search needs Targets() to return its list in sorted order.
    return std::binary_search(targets.begin(), targets.end(), target.target);
  }
  return false;
}

FleetWatch::FleetWatch(FleetSource source, FileIdentity identity,
                       std::shared_ptr<const FleetSnapshot> snapshot)
    : source_(std::move(source)), identity_(identity), snapshot_(std::move(snapshot)) {}

FleetWatch::FileIdentity FleetWatch::Identify(const std::string& path) {
  struct stat info = {};
  // A file that cannot be examined gets the all-zero identity, so its disappearance counts as a
  // change too.
  if (stat(path.c_str(), &info) != 0) return {};
  return {
      .device = info.st_dev, .inode = info.st_ino, .size = info.st_size, .modified = info.st_mtim};
}

Expected<std::shared_ptr<const FleetSnapshot>> FleetWatch::Read(const FleetSource& source) {
  Expected<std::vector<clientconfig::ResolvedContext>> contexts = source.resolve();
  if (!contexts) return Unexpected(contexts.error());
  // The fleet gets its contexts before they are moved into the snapshot below; the other order
  // would hand it an emptied list.
  Expected<std::unique_ptr<client::Fleet>> fleet =
      client::NewFleet({.contexts = *contexts,
                        .timeout = source.timeout,
                        .maintenance = source.maintenance,
                        .fingerprint = source.fingerprint});
  if (!fleet) return Unexpected(fleet.error());
  auto snapshot = std::make_shared<FleetSnapshot>();
  snapshot->contexts = std::move(*contexts);
  snapshot->fleet = std::move(*fleet);
  return snapshot;
}

Expected<std::unique_ptr<FleetWatch>> FleetWatch::Start(FleetSource source) {
  // Taken before reading: if the file changes in between, the stored identity is the older one and
  // the next Current reads again instead of missing the change.
  const FileIdentity identity = Identify(source.config_path);
  Expected<std::shared_ptr<const FleetSnapshot>> snapshot = Read(source);
  if (!snapshot) return Unexpected(snapshot.error());
  return std::unique_ptr<FleetWatch>(
      new FleetWatch(std::move(source), identity, std::move(*snapshot)));
}

std::shared_ptr<const FleetSnapshot> FleetWatch::Current(
    const std::function<void(const Error&)>& on_reload_error) {
  // Held during the reload as well, so concurrent callers wait for one reading. The error callback
  // runs under this lock and must not call back into this object.
  std::lock_guard lock(mu_);
  const FileIdentity identity = Identify(source_.config_path);
  if (identity == identity_) return snapshot_;
  // Whatever the outcome, this version of the file is read only once.
  identity_ = identity;
  Expected<std::shared_ptr<const FleetSnapshot>> snapshot = Read(source_);
  if (!snapshot) {
    on_reload_error(snapshot.error());
    return snapshot_;
  }
  snapshot_ = std::move(*snapshot);
  // The recorded uses belong to channels of the replaced fleet and mean nothing to the new one.
  last_use_.clear();
  return snapshot_;
}

void FleetWatch::Touch(const client::ContextTarget& target, absl::Time now) {
  std::lock_guard lock(mu_);
  last_use_[target] = now;
}

void FleetWatch::ReleaseIdle(absl::Time now) {
  std::lock_guard lock(mu_);
  for (auto it = last_use_.begin(); it != last_use_.end();) {
    // With the limit of five minutes, a channel last used at 12:00:00 is kept at 12:04:59 and
    // released at 12:05:00.
    if (now - it->second < kIdleRelease) {
      ++it;
      continue;
    }
    // The key is still needed here, so the entry is erased only afterwards.
    snapshot_->fleet->Release(it->first);
    it = last_use_.erase(it);
  }
}

std::string TargetGroupsJson(const std::vector<clientconfig::ResolvedContext>& contexts) {
  std::vector<const clientconfig::ResolvedContext*> sorted;
  for (const clientconfig::ResolvedContext& context : contexts) sorted.push_back(&context);
  // Sorts pointers, which leaves the caller's list in its order and copies no context.
  std::ranges::sort(sorted, {}, &clientconfig::ResolvedContext::name);
  std::vector<std::string> groups;
  for (const clientconfig::ResolvedContext* context : sorted) {
    std::vector<std::string> targets;
    for (const std::string& target : context->Targets()) {
      targets.push_back(output::JsonString(target));
    }
    const std::string name = output::JsonString(context->name);
    groups.push_back(
        output::JsonObject()
            .Add("targets", output::JsonArray(targets))
            .Add("labels",
                 output::JsonObject().Add("context", name).Add("__param_context", name).Text())
            .Text());
  }
  return output::JsonArray(groups);
}

}  // namespace nimb::exporter
