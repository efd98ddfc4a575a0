// validate config: checks a machine configuration offline.
#include <memory>

#include "src/base/output.h"
#include "src/cli/commands.h"

namespace nimb::cli {

void AddValidateCommand(Command& root) {
  Command& group = root.AddCommand("validate", "Validate configuration files");
  Command& cmd = group.AddCommand("config", "Validate a machine configuration");
  auto file = std::make_shared<std::string>();
  cmd.AddStringFlag("file", 'f', file.get(), "-", "machine configuration path or - for stdin");
  cmd.SetAction([file](const CommandEnv& env) -> Error {
    Expected<std::string> data = ReadValidMachineConfig(env.in, env.err, *file);
    if (!data) return data.error();
    return WriteTo(env.out, "configuration is valid\n");
  });
}

}  // namespace nimb::cli
