// get-config and diff-config: a machine's configuration read back whole,
// and compared with a local document.
#include "absl/strings/str_cat.h"
#include "machine/v1alpha1/machine.pb.h"
#include "src/base/output.h"
#include "src/base/unified_diff.h"
#include "src/cli/command_families.h"
#include "src/client/call.h"
#include "src/client/methods.h"
#include "src/machineconfig/config.h"
#include "src/machineconfig/input.h"
#include "src/machineconfig/redaction.h"
#include "src/output/cells.h"
#include "src/output/target_names.h"
#include "src/runner/fan_out_table.h"
#include "src/runner/single_target.h"

namespace nimb::cli {

namespace mv = machine::v1alpha1;
namespace mc = machineconfig;

namespace {

// Carries its own line break, and get-config sends it to env.err so that it does not mix with the
// YAML.
constexpr std::string_view kRedactedNote =
    "note: the machine redacted the secrets in this configuration\n";

// Shared by both commands. The request is empty because the channel alone decides which machine
// answers.
Expected<mv::GetConfigurationResponse> GetConfiguration(
    const Context& ctx, const std::shared_ptr<grpc::Channel>& channel) {
  return client::UnaryCall(ctx, *channel, client::methods::kGetConfiguration,
                           mv::GetConfigurationRequest());
}

// A machine's configuration as read back.
struct RemoteConfig {
  mc::MachineConfig config;
  // Taken from the response and kept beside the parsed document, because WriteDiffs needs it after
  // the response is gone.
  bool redacted = false;
};

// Filled by the flags of diff-config and read when its action runs.
struct DiffOptions {
  std::string file;
  runner::FanOutTableOptions fan_out;
};

// Writes "TARGET: in sync" (or "CONTEXT/TARGET: ...") or the diff from the machine's document to
// the file's for every target that answered; the targets that differ are added to `differences`.
Error WriteDiffs(std::ostream& out, const mc::MachineConfig& local, const std::string& file,
                 const std::vector<client::TargetResult<RemoteConfig>>& results,
                 std::vector<Error>& differences) {
  // Decided once over all results, so that every line of one run names its target in the same
  // form.
  const bool several = output::SpansContexts(results);
  for (const client::TargetResult<RemoteConfig>& result : results) {
    // A target that failed has no document to compare: it gets no line here and adds nothing to
    // `differences`.
    if (result.err) continue;
    const std::string name = output::TargetName(result.context, result.target, several);
    // Fresh copies for each target, because HideSecretsForComparison takes both documents to
    // change, and does so according to this machine's `redacted`. Working on `local` itself would
    // carry one target's hiding over to the next.
    mc::MachineConfig mine = local, theirs = result.value.config;
    mc::HideSecretsForComparison(mine, theirs, result.value.redacted);
    // Both sides are written out by the same Marshal, so the layout of the file as typed does not
    // show up as a difference. A failure here ends the loop, and later targets are not printed.
    Expected<std::string> mine_text = mc::Marshal(&mine);
    if (!mine_text) return mine_text.error();
    Expected<std::string> theirs_text = mc::Marshal(&theirs);
    if (!theirs_text) return theirs_text.error();
    const std::string target = output::PrintableCell(name);
    // The machine's text is the old side and the file's the new one: a line with "-" is only on
    // the machine, one with "+" only in the file. Swapping the arguments would reverse the
    // meaning.
    std::string diff = UnifiedDiff(*theirs_text, *mine_text, target, file);
    if (diff.empty()) {
      if (Error err = WriteTo(out, absl::StrCat(target, ": in sync\n"))) return err;
      continue;
    }
    if (Error err = WriteTo(out, diff)) return err;
    // Differing is recorded as an error, so the command does not end as a success when any machine
    // deviates. With three targets of which one differs, one entry is added.
    differences.push_back(Error::New(absl::StrCat(name, ": configuration differs")));
  }
  return Error();
}

}  // namespace

// The provider is copied into each nested callback, since the action can run after this function
// has returned.
void AddGetConfigCommand(commandtree::Command& root, runner::FleetProvider provider) {
  root.AddCommand(
      "get-config", "Print a machine's current configuration",
      [provider](commandtree::Command& cmd) {
        cmd.SetManualDescription(
            "Print the machine configuration that one target runs, as YAML on standard\n"
            "output. Secrets are redacted by the machine; such a file can be compared\n"
            "with diff-config but not applied.");
        cmd.SetAction([provider](const commandtree::CommandEnv& env) {
          return runner::RunSingleTarget(
              env, provider, "get-config",
              [&](const Context& request, const std::shared_ptr<grpc::Channel>& channel) -> Error {
                Expected<mv::GetConfigurationResponse> response =
                    GetConfiguration(request, channel);
                if (!response) return response.error();
                // The YAML is passed through as received, without being parsed, so a document that
                // this client could not load can still be printed.
                if (Error err = WriteTo(env.out, response->yaml())) return err;
                // Written after the document and to the other stream: redirecting the output
                // yields a file with the YAML alone, and the note stays visible.
                return response->redacted() ? WriteTo(env.err, kRedactedNote) : Error();
              });
        });
      });
}

// The local document is loaded first, then each target's is fetched and parsed, and finally
// WriteDiffs compares them all. Both failed targets and differing ones make the command end with
// an error.
void AddDiffConfigCommand(commandtree::Command& root, runner::FleetProvider provider) {
  root.AddCommand(
      "diff-config", "Show how machines' configurations differ from a file",
      [provider](commandtree::Command& cmd) {
        // Shared with the action, because the flags hold pointers into it beyond this callback.
        auto options = std::make_shared<DiffOptions>();
        cmd.SetManualDescription(
            "Compare the machine configuration that every target runs with a file (or\n"
            "standard input) and print the differences as a unified diff per machine;\n"
            "a machine without differences is reported in sync.");
        cmd.AddExample("Compare the machines with the file that was applied:",
                       "nimbctl diff-config -f machine.yaml");
        cmd.AddFlag(&options->file, {.name = "file",
                                     .shorthand = 'f',
                                     .help = "machine configuration path or - for stdin",
                                     .default_value = "-"});
        cmd.CompleteFlag("file", commandtree::Completion::Files());
        runner::AddFanOutTableFlags(cmd, &options->fan_out);
        cmd.SetAction([options, provider](const commandtree::CommandEnv& env) -> Error {
          // Read once, before the fan-out: a file that does not load ends the command early, and
          // standard input could not be read again for a second target.
          Expected<mc::LoadedMachineConfig> local =
              mc::ReadComparableMachineConfig(env.ctx, env.in, env.err, options->file);
          if (!local) return local.error();
          // Filled through a reference while RunFanOutTable runs, so it must be declared before
          // that call and read only after it.
          std::vector<Error> differences;
          Error err = runner::RunFanOutTable(
              env, provider, options->fan_out,
              [](const Context& ctx, const std::string&,
                 const std::shared_ptr<grpc::Channel>& channel) -> Expected<RemoteConfig> {
                Expected<mv::GetConfigurationResponse> response = GetConfiguration(ctx, channel);
                if (!response) return Unexpected(response.error());
                // Parsed for each target, so a document that does not load becomes the error of
                // that target alone.
                Expected<mc::MachineConfig> config = mc::Load(response->yaml());
                if (!config) {
                  return Unexpected(
                      Error::Wrap("load the machine's configuration", config.error()));
                }
                return RemoteConfig{*std::move(config), response->redacted()};
              },
              [&](std::ostream& out,
                  const std::vector<client::TargetResult<RemoteConfig>>& results) {
                return WriteDiffs(out, local->config, options->file, results, differences);
              });
          // The fan-out's own error goes in front, so that it leads the joined error and the
          // differences follow.
          differences.insert(differences.begin(), err);
          return Join(std::move(differences));
        });
      });
}

}  // namespace nimb::cli
