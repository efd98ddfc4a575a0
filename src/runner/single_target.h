// The sequence of the commands that talk to exactly one machine (kubeconfig,
// logs, get-config): fleet, the one target over all selected contexts, then
// the command's body on the engine's blocking front for one target (its
// connection and a request context under the per-request timeout); the
// fleet is closed on every way out.
//
// Thread-safety: runs on the command's thread.
#ifndef NIMB_RUNNER_SINGLE_TARGET_H_
#define NIMB_RUNNER_SINGLE_TARGET_H_

#include <string_view>

#include "absl/strings/str_cat.h"
#include "src/client/fan_out.h"
#include "src/client/fleet.h"
#include "src/commandtree/command.h"
#include "src/runner/fleet_provider.h"

namespace nimb::runner {

// The rule of every command that talks to one machine: none for exactly one
// target, else "NAME requires exactly one target, got N".
inline Error RequireOneTarget(std::string_view command_name, size_t targets) {
  if (targets == 1) return Error();
  return Error::New(
      absl::StrCat(std::string(command_name), " requires exactly one target, got ", targets));
}

// `body(request_context, channel)` returns the command's error.
template <class Body>
Error RunSingleTarget(const commandtree::CommandEnv& env, const FleetProvider& provider,
                      std::string_view command_name, Body body) {
  Expected<std::unique_ptr<client::Fleet>> fleet = provider();
  if (!fleet) return fleet.error();
  auto run = [&]() -> Error {
    std::vector<client::ContextTarget> targets = (*fleet)->Targets();
    if (Error err = RequireOneTarget(command_name, targets.size())) return err;
    return client::OnTarget(env.ctx, **fleet, targets[0], body);
  };
  Error err = run();
  return Join({err, (*fleet)->Close()});
}

}  // namespace nimb::runner

#endif  // NIMB_RUNNER_SINGLE_TARGET_H_
