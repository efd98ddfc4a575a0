// version: the client's build line and, with --remote, every server's.
#include "absl/strings/str_cat.h"
#include "src/base/output.h"
#include "src/buildinfo/info.h"
#include "src/cli/commands.h"

namespace nimb::cli {
namespace {

struct VersionOptions {
  bool remote = false;
};

}  // namespace

void AddVersionCommand(Command& root, const common::v1alpha1::VersionInfo& build,
                       ClientFactoryProvider provider) {
  auto options = std::make_shared<VersionOptions>();
  Command& cmd = root.AddCommand("version", "Print client and optionally server versions");
  cmd.AddBoolFlag("remote", 0, &options->remote, false,
                  "query server versions using the selected context");
  cmd.SetAction([build, options, provider](const CommandEnv& env) -> Error {
    if (Error err = WriteTo(env.out, absl::StrCat("nimbctl ", buildinfo::String(&build), "\n"))) {
      return err;
    }
    if (!options->remote) return Error();
    return RunRemoteVersion(env, provider);
  });
}

}  // namespace nimb::cli
