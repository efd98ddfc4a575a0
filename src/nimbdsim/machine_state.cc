/*
 * Holds the simulated machine's configuration, its staged successor and its power transition under
 * one mutex, and derives every status from them. No timer ends a reboot or shutdown: a transition
 * is a kind plus an end time, and readers compare that with the moment they pass in. Apply and
 * Reboot store to disk before they change memory, so a failed write leaves the running
 * configuration as it was. Each change raises a generation number and wakes the watchers, which
 * compare it with the last one they saw.
 */
#include "src/nimbdsim/machine_state.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "google/protobuf/util/time_util.h"
#include "src/machineconfig/validate.h"
#include "src/nimbdsim/k3s_simulation.h"

namespace nimb::nimbdsim {
namespace {

namespace mv = machine::v1alpha1;

constexpr std::string_view kStagedWarning =
    "configuration staged; it takes effect at the next reboot";
constexpr std::string_view kSecurityWarning =
    "security settings take effect when the management API restarts";

// The severity follows from `ready`: information when true, a warning when false. Reason and
// message may be empty.
common::v1alpha1::Condition MakeCondition(std::string type, std::string reason, std::string message,
                                          bool ready) {
  common::v1alpha1::Condition condition;
  condition.set_type(std::move(type));
  condition.set_reason(std::move(reason));
  condition.set_message(std::move(message));
  condition.set_ready(ready);
  condition.set_severity(ready ? common::v1alpha1::CONDITION_SEVERITY_INFO
                               : common::v1alpha1::CONDITION_SEVERITY_WARNING);
  return condition;
}

// Violations without a field stand as their description alone: field "a" with "x" and an unnamed
// "y" give "machine configuration is invalid: a: x; y".
std::string InvalidConfigMessage(const std::vector<machineconfig::Violation>& violations) {
  std::vector<std::string> lines;
  for (const machineconfig::Violation& v : violations) {
    lines.push_back(v.field.empty() ? v.description : absl::StrCat(v.field, ": ", v.description));
  }
  return absl::StrCat("machine configuration is invalid: ", absl::StrJoin(lines, "; "));
}

}  // namespace

// The suffix is not added to the `config` passed in here; Apply adds it to the documents it loads.
// The state directory and both logs are held by reference and must outlive this object.
MachineState::MachineState(machineconfig::MachineConfig config, bool maintenance,
                           absl::Duration transition, const StateDirectory& state,
                           LogBuffer& k3s_log, Logger& log, bool fail_after_reboot,
                           bool reboot_after_apply, std::string node_suffix)
    : maintenance_(maintenance),
      transition_length_(transition),
      fail_after_reboot_(fail_after_reboot),
      reboot_after_apply_(reboot_after_apply),
      node_suffix_(std::move(node_suffix)),
      state_(state),
      k3s_log_(k3s_log),
      log_(log),
      config_(std::move(config)) {}

// Returns a copy made under the lock, so the caller can read it while another thread applies a new
// one.
machineconfig::MachineConfig MachineState::Config() const {
  std::lock_guard lock(mu_);
  return config_;
}

// The caller must hold the lock. The end itself is outside the transition: started at second 100
// with a length of 5, it is reported at 104.9 and over at 105. `transition_` keeps its old value
// after that, so it must not be read without this check.
MachineState::Transition MachineState::TransitionAt(absl::Time now) const {
  return now < transition_end_ ? transition_ : Transition::kNone;
}

// The caller must hold the lock. The number lets a watcher that was not waiting at the time of the
// notification still find the change later.
void MachineState::Changed() {
  ++generation_;
  changed_.notify_all();
}

MachineState::Generation MachineState::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

// True means that the status is worth reading again: the generation moved on, and `seen` with it,
// or a transition ended. False means that the time ran out or the watches were ended.
bool MachineState::WaitForChange(Generation& seen, absl::Time until) const {
  std::unique_lock lock(mu_);
  const absl::Time start = absl::Now();
  // The end of a reboot or shutdown is a change too, though nothing
  // signals it.
  const bool in_transition = transition_end_ > start;
  // With a limit 30 seconds away and a reboot that ends in 5, the wait lasts at most 5 seconds.
  if (in_transition) until = std::min(until, transition_end_);
  // The predicate is tested before sleeping, so a change made since `seen` was read returns at
  // once.
  changed_.wait_until(lock, absl::ToChronoTime(until),
                      [&] { return generation_ != seen || watches_ended_; });
  if (generation_ != seen) {
    seen = generation_;
    return true;
  }
  // The end of a transition leaves the generation and `seen` alone. The next call starts after
  // that end, so it does not report it a second time.
  return in_transition && absl::Now() >= transition_end_;
}

// The flag stays set, so later waits do not block either. A generation change that is still unseen
// is reported before the end takes effect.
void MachineState::EndWatches() {
  std::lock_guard lock(mu_);
  watches_ended_ = true;
  changed_.notify_all();
}

bool MachineState::watches_ended() const {
  std::lock_guard lock(mu_);
  return watches_ended_;
}

mv::MachineStatus MachineState::Status(absl::Time now) const {
  std::lock_guard lock(mu_);
  mv::MachineStatus status;
  status.set_node_id(config_.metadata.name);
  status.set_hostname(config_.machine.hostname);
  *status.mutable_observed_at() =
      google::protobuf::util::TimeUtil::NanosecondsToTimestamp(absl::ToUnixNanos(now));
  // Evaluated once, so that stage, readiness and conditions agree even at the edge of a
  // transition.
  const Transition transition = TransitionAt(now);
  switch (transition) {
    case Transition::kRebooting:
      status.set_stage(mv::MACHINE_STAGE_REBOOTING);
      break;
    case Transition::kShuttingDown:
      status.set_stage(mv::MACHINE_STAGE_SHUTTING_DOWN);
      break;
    case Transition::kNone:
      status.set_stage(maintenance_ ? mv::MACHINE_STAGE_MAINTENANCE : mv::MACHINE_STAGE_RUNNING);
      break;
  }
  // The simulated failure shows only once the reboot's time is over; until then the stage is
  // rebooting.
  const bool failed_reboot = fail_after_reboot_ && rebooted_ && transition == Transition::kNone;
  // Maintenance adds a condition that is not ready but leaves the machine as a whole ready.
  status.set_ready(transition == Transition::kNone && !failed_reboot);
  *status.add_conditions() =
      staged_ ? MakeCondition("Configured", "StagedConfiguration",
                              "a staged configuration takes effect at the next reboot", true)
              : MakeCondition("Configured", "", "", true);
  if (maintenance_) {
    *status.add_conditions() =
        MakeCondition("Maintenance", "", "API without client authentication", false);
  }
  if (transition == Transition::kRebooting) {
    *status.add_conditions() = MakeCondition("Power", "Rebooting", "", false);
  } else if (transition == Transition::kShuttingDown) {
    *status.add_conditions() = MakeCondition("Power", "ShuttingDown", "", false);
  } else if (failed_reboot) {
    *status.add_conditions() =
        MakeCondition("Power", "FailedAfterReboot", "the machine came back not ready", false);
  }
  return status;
}

cluster::v1alpha1::K3sStatus MachineState::K3sStatus(absl::Time now) const {
  std::lock_guard lock(mu_);
  // A reboot and a shutdown count alike here: k3s is told only that some transition is running.
  return K3sStatusFor(config_.k3s, TransitionAt(now) != Transition::kNone, now);
}

grpc::Status MachineState::Apply(std::string_view yaml, mv::ApplyMode mode, absl::Time now,
                                 mv::ApplyConfigurationResponse& response) {
  // Any other mode, the unspecified one included, is refused before the document is even parsed.
  if (mode != mv::APPLY_MODE_AUTO && mode != mv::APPLY_MODE_STAGED) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        "apply mode must be APPLY_MODE_AUTO or APPLY_MODE_STAGED");
  }
  Expected<machineconfig::MachineConfig> config = machineconfig::Load(yaml);
  if (!config) {
    return grpc::Status(
        grpc::StatusCode::INVALID_ARGUMENT,
        absl::StrCat("machine configuration is invalid: ", config.error().message()));
  }
  if (std::vector<machineconfig::Violation> violations = machineconfig::Validate(&*config);
      !violations.empty()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, InvalidConfigMessage(violations));
  }
  // The suffix goes on after validation and only in memory. The files below receive the YAML as it
  // was sent, without it.
  config->metadata.name += node_suffix_;

  // Parsing and validation are done by now, so they do not hold up readers of the status.
  std::lock_guard lock(mu_);
  if (mode == mv::APPLY_MODE_STAGED) {
    // Staging leaves `config_` alone; Reboot swaps the new one in. A later staged document
    // replaces an earlier one.
    if (Error err = state_.WriteAtomically(kStagedConfigFile, yaml)) {
      return grpc::Status(grpc::StatusCode::INTERNAL,
                          absl::StrCat("store staged configuration: ", err.message()));
    }
    staged_ = std::move(*config);
    Changed();
    response.add_warnings(std::string(kStagedWarning));
    log_.Info("configuration staged for the next reboot");
    return grpc::Status::OK;
  }

  Error err = state_.WriteAtomically(kAppliedConfigFile, yaml);
  // A staged document would otherwise override this one at the next reboot.
  if (!err) err = state_.Remove(kStagedConfigFile);
  if (err) {
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        absl::StrCat("store configuration: ", err.message()));
  }
  // The comparisons need the old configuration and so must come before the move below. Only a
  // difference in the machine section asks for a reboot.
  response.set_reboot_required(config->machine != config_.machine);
  if (config->security != config_.security) response.add_warnings(std::string(kSecurityWarning));
  const bool k3s_changed = config->k3s != config_.k3s || config->metadata != config_.metadata;
  config_ = std::move(*config);
  staged_.reset();
  Changed();
  // Both logs are written with the lock held, and log followers run on the writing thread, so a
  // follower must not call back into this object.
  if (k3s_changed) AppendK3sStart(k3s_log_, config_, now);
  log_.Info(absl::StrCat("configuration applied (reboot required: ",
                         response.reboot_required() ? "true" : "false", ")"));
  if (response.reboot_required() && reboot_after_apply_) {
    // Reboot would take the lock a second time, hence the inner function. Nothing is staged at
    // this point, so its other step is not needed.
    StartReboot(now);
    log_.Info("reboot started after the configuration applied");
  }
  return grpc::Status::OK;
}

grpc::Status MachineState::Reboot(absl::Time now) {
  std::lock_guard lock(mu_);
  if (staged_) {
    // The rename puts the staged file in the applied one's place and leaves no staged file behind.
    // If it fails, no reboot starts and the configuration remains staged.
    if (Error err = state_.Rename(kStagedConfigFile, kAppliedConfigFile)) {
      return grpc::Status(grpc::StatusCode::INTERNAL,
                          absl::StrCat("take staged configuration into use: ", err.message()));
    }
    config_ = std::move(*staged_);
    staged_.reset();
    log_.Info("staged configuration taken into use");
  }
  StartReboot(now);
  log_.Info("reboot requested");
  return grpc::Status::OK;
}

// The caller must hold the lock and have the new configuration in place, since the k3s start lines
// are made from it. A call during a running transition replaces it and counts the full length
// again from `now`.
void MachineState::StartReboot(absl::Time now) {
  transition_ = Transition::kRebooting;
  transition_end_ = now + transition_length_;
  rebooted_ = true;
  Changed();
  AppendK3sStart(k3s_log_, config_, now);
}

bool MachineState::Rebooting(absl::Time now) const {
  std::lock_guard lock(mu_);
  return TransitionAt(now) == Transition::kRebooting;
}

// A staged configuration stays staged. Once the transition's time is over, the machine reports its
// usual stage again, as nothing here keeps it off.
grpc::Status MachineState::Shutdown(absl::Time now) {
  std::lock_guard lock(mu_);
  transition_ = Transition::kShuttingDown;
  transition_end_ = now + transition_length_;
  Changed();
  log_.Info("shutdown requested");
  return grpc::Status::OK;
}

}  // namespace nimb::nimbdsim
