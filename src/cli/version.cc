// version: the client's build line and, with --remote, every server's.
#include "absl/strings/str_cat.h"
#include "machine/v1alpha1/machine.grpc.pb.h"
#include "src/base/output.h"
#include "src/buildinfo/info.h"
#include "src/cli/commands.h"
#include "src/cli/tables.h"

namespace nimb::cli {
namespace {

struct VersionOptions {
  bool remote = false;
  FanOutTableOptions fan_out;
};

namespace mv = machine::v1alpha1;

// An absent version shows as for an absent record.
struct ServerVersion {
  bool present = false;
  common::v1alpha1::VersionInfo info;
};

Error WriteVersionResults(std::ostream& out,
                          const std::vector<client::TargetResult<ServerVersion>>& results) {
  return WriteResultsTable(out, "TARGET\tSERVER VERSION\n", results, [](const auto& result) {
    const ServerVersion& v = result.value;
    return absl::StrCat(PrintableCell(result.target), "\t",
                        PrintableCell(buildinfo::String(v.present ? &v.info : nullptr)), "\n");
  });
}

Error RunRemoteVersion(const CommandEnv& env, const ClientFactoryProvider& provider,
                       const FanOutTableOptions& options) {
  return RunFanOutTable(env, provider, options,
                        StubCall(&mv::MachineService::Stub::GetVersion, mv::GetVersionRequest(),
                                 [](const mv::GetVersionResponse& r) {
                                   return ServerVersion{r.has_version(), r.version()};
                                 }),
                        WriteVersionResults);
}

}  // namespace

void AddVersionCommand(Command& root, const common::v1alpha1::VersionInfo& build,
                       ClientFactoryProvider provider) {
  auto options = std::make_shared<VersionOptions>();
  Command& cmd = root.AddCommand("version", "Print client and optionally server versions");
  cmd.AddBoolFlag("remote", 0, &options->remote, false,
                  "query server versions using the selected context");
  AddFanOutTableFlags(cmd, &options->fan_out);
  cmd.SetAction([build, options, provider](const CommandEnv& env) -> Error {
    if (Error err = WriteTo(env.out, absl::StrCat("nimbctl ", buildinfo::String(&build), "\n"))) {
      return err;
    }
    if (!options->remote) return Error();
    return RunRemoteVersion(env, provider, options->fan_out);
  });
}

}  // namespace nimb::cli
