/*
 * Keeps for each watcher the serialized state it last saw and calls it again when a fresh status
 * serializes differently. Add records and shows the first status; from then on the thread in Run
 * wakes on a machine change or when the interval is up and lets Publish compare. Watchers are
 * called with mu_ held, which is not recursive, so Show and Stopping must not call Add or Remove
 * on the same thread.
 */
#include "src/nimbdsim/status_feed.h"

#include <utility>

#include "absl/time/clock.h"

namespace nimb::nimbdsim {
namespace {

namespace mv = machine::v1alpha1;

// How often the host's resources are looked at while anyone watches.
constexpr absl::Duration kLookInterval = absl::Seconds(1);

// What a watcher is told about: everything but the moment of observation
// and the wording of condition messages, which change all the time.
std::string WatchedState(mv::MachineStatus status) {
  status.clear_observed_at();
  for (common::v1alpha1::Condition& condition : *status.mutable_conditions()) {
    condition.clear_message();
  }
  return status.SerializeAsString();
}

}  // namespace

StatusFeed::StatusFeed(MachineState& machine, std::function<mv::MachineStatus()> current)
    : machine_(machine), current_(std::move(current)) {}

bool StatusFeed::Add(Watcher* watcher) {
  std::lock_guard lock(mu_);
  if (stopping_ || machine_.watches_ended()) return false;
  // The new thread needs mu_ to publish, so it cannot get ahead of the first status shown below.
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  mv::WatchStatusResponse update;
  *update.mutable_status() = current_();
  watchers_[watcher] = WatchedState(update.status());
  watcher->Show(update);
  return true;
}

void StatusFeed::Remove(Watcher* watcher) {
  std::lock_guard lock(mu_);
  // Erasing an absent watcher does nothing, so a repeated Remove, or one after Run cleared the
  // map, is harmless.
  watchers_.erase(watcher);
}

void StatusFeed::Run(std::stop_token stop) {
  MachineState::Generation seen = machine_.generation();
  absl::Time next_look = absl::Now() + kLookInterval;
  while (!stop.stop_requested() && !machine_.watches_ended()) {
    const bool changed = machine_.WaitForChange(seen, next_look);
    if (!changed && absl::Now() < next_look) continue;
    // A change restarts the interval too: one seen at 0.4 s moves the next look from 1.0 s to 1.4
    // s.
    next_look = absl::Now() + kLookInterval;
    std::lock_guard lock(mu_);
    Publish();
  }
  std::lock_guard lock(mu_);
  // Set under the same lock that covers the last calls, so a concurrent Add either gets in first
  // and hears Stopping, or is refused.
  stopping_ = true;
  for (const auto& [watcher, shown] : watchers_) watcher->Stopping();
  watchers_.clear();
}

void StatusFeed::Publish() {
  if (watchers_.empty()) return;
  mv::WatchStatusResponse update;
  *update.mutable_status() = current_();
  const std::string state = WatchedState(update.status());
  for (auto& [watcher, shown] : watchers_) {
    if (shown == state) continue;
    shown = state;
    watcher->Show(update);
  }
}

}  // namespace nimb::nimbdsim
