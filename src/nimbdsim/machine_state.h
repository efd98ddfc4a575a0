// MachineState is the simulated machine behind the API: its current and
// staged machine configuration, its life-cycle stage, and what applying a
// configuration or asking for a reboot or shutdown does to them.
//
// Applying in auto mode takes the document into use at once and stores it;
// a reboot is reported as required when machine-level settings (machine.*)
// change. Staged mode stores the document aside and takes it into use at
// the next reboot. A reboot or shutdown shows its stage for a short while,
// after which the machine is back in its normal stage (RUNNING, or
// MAINTENANCE in maintenance mode); a machine made to fail after a reboot
// comes back not ready; one made to reboot after an apply that requires it
// starts that reboot itself. Watchers wait for such changes with
// WaitForChange, which wakes all of them at once.
//
// Thread-safety: all methods may be called from any thread.
#ifndef NIMB_NIMBDSIM_MACHINE_STATE_H_
#define NIMB_NIMBDSIM_MACHINE_STATE_H_

#include <grpcpp/support/status.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "cluster/v1alpha1/cluster.pb.h"
#include "machine/v1alpha1/machine.pb.h"
#include "src/machineconfig/config.h"
#include "src/nimbdsim/log_buffer.h"
#include "src/nimbdsim/logger.h"
#include "src/nimbdsim/state_directory.h"

namespace nimb::nimbdsim {

inline constexpr std::string_view kAppliedConfigFile = "machine.yaml";
inline constexpr std::string_view kStagedConfigFile = "machine.staged.yaml";

class MachineState {
 public:
  // `state`, `k3s_log` and `log` must outlive this object. Every
  // configuration applied later gets `node_suffix` after its node name, as
  // `config` already has it.
  MachineState(machineconfig::MachineConfig config, bool maintenance, absl::Duration transition,
               const StateDirectory& state, LogBuffer& k3s_log, Logger& log,
               bool fail_after_reboot = false, bool reboot_after_apply = false,
               std::string node_suffix = "");
  MachineState(const MachineState&) = delete;
  MachineState& operator=(const MachineState&) = delete;

  machineconfig::MachineConfig Config() const;
  bool maintenance() const { return maintenance_; }

  // Node identity, host name, stage, readiness and the conditions that the
  // machine's own state gives (host resources are added by the caller).
  machine::v1alpha1::MachineStatus Status(absl::Time now) const;
  cluster::v1alpha1::K3sStatus K3sStatus(absl::Time now) const;

  // Validates and stores the document; INVALID_ARGUMENT names what is wrong
  // with it, INTERNAL a storage failure (the machine is then unchanged).
  grpc::Status Apply(std::string_view yaml, machine::v1alpha1::ApplyMode mode, absl::Time now,
                     machine::v1alpha1::ApplyConfigurationResponse& response);

  // Starts a reboot (a staged configuration then takes effect) or a
  // shutdown; fails only when a staged configuration cannot be promoted.
  grpc::Status Reboot(absl::Time now);
  grpc::Status Shutdown(absl::Time now);
  // Whether a reboot is under way at `now`.
  bool Rebooting(absl::Time now) const;

  // Counts the changes of the machine's state made through this object.
  using Generation = std::uint64_t;
  Generation generation() const;
  // Waits until the state changes after `seen` (a configuration applied, a
  // reboot or shutdown started) or a reboot or shutdown ends, but not past
  // `until` on this process's clock; true on a change, and `seen` is then
  // the current generation.
  bool WaitForChange(Generation& seen, absl::Time until) const;
  // Ends every wait at once, and later ones return at once: the daemon is
  // stopping, and its watchers with it.
  void EndWatches();
  bool watches_ended() const;

 private:
  enum class Transition { kNone, kRebooting, kShuttingDown };
  Transition TransitionAt(absl::Time now) const;  // requires mu_
  void Changed();                                 // requires mu_
  void StartReboot(absl::Time now);               // requires mu_

  const bool maintenance_;
  const absl::Duration transition_length_;
  const bool fail_after_reboot_;
  const bool reboot_after_apply_;
  const std::string node_suffix_;
  const StateDirectory& state_;
  LogBuffer& k3s_log_;
  Logger& log_;

  mutable std::mutex mu_;
  machineconfig::MachineConfig config_;
  std::optional<machineconfig::MachineConfig> staged_;
  Transition transition_ = Transition::kNone;
  bool rebooted_ = false;
  absl::Time transition_end_ = absl::InfinitePast();
  Generation generation_ = 0;
  bool watches_ended_ = false;
  mutable std::condition_variable changed_;
};

}  // namespace nimb::nimbdsim

#endif  // NIMB_NIMBDSIM_MACHINE_STATE_H_
