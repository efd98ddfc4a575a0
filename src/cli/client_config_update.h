// The one way nimbctl's commands change the client configuration that the
// other commands read: through clientconfig::Update on the file the global
// options select, printing the change's report only once the new file is
// in place.
//
// Thread-safety: runs on the command's thread; concurrent changes of one
// file take turns on its lock.
#ifndef NIMB_CLI_CLIENT_CONFIG_UPDATE_H_
#define NIMB_CLI_CLIENT_CONFIG_UPDATE_H_

#include <functional>
#include <string>

#include "src/base/error.h"
#include "src/clientconfig/config.h"
#include "src/commandtree/command.h"
#include "src/runner/fleet_provider.h"

namespace nimb::cli {

// Changes the client configuration with `change`, which also composes the
// report written to the command's output after the change. A missing file
// is created when `create_missing`, and fails otherwise.
Error UpdateClientConfig(
    const commandtree::CommandEnv& env, const runner::ConnectionOptions& root, bool create_missing,
    const std::function<Error(clientconfig::Config&, std::string& report)>& change);

// "current context is \"NAME\"\n", or nothing when none is current.
std::string CurrentContextLine(const clientconfig::Config& config);

}  // namespace nimb::cli

#endif  // NIMB_CLI_CLIENT_CONFIG_UPDATE_H_
