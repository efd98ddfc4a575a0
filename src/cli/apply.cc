// apply-config: validates a machine configuration locally, then sends the
// very bytes read to every machine.
#include "absl/strings/str_cat.h"
#include "machine/v1alpha1/machine.grpc.pb.h"
#include "src/base/output.h"
#include "src/base/text.h"
#include "src/cli/commands.h"
#include "src/cli/offline.h"
#include "src/cli/tables.h"

namespace nimb::cli {

namespace mv = machine::v1alpha1;

// The match is exact, so "Auto" and an empty string are refused as well.
Expected<mv::ApplyMode> ParseApplyMode(const std::string& mode) {
  if (mode == "auto") return mv::APPLY_MODE_AUTO;
  if (mode == "staged") return mv::APPLY_MODE_STAGED;
  return Unexpected(
      Error::New(absl::StrCat("invalid apply mode ", Quote(mode), ": must be auto or staged")));
}

Error WriteApplyResults(
    std::ostream& out,
    const std::vector<client::TargetResult<mv::ApplyConfigurationResponse>>& results) {
  // The callback builds a row from the response alone and does not look at result.err; APPLIED is
  // the literal "true".
  return WriteResultsTable(
      out, "TARGET\tAPPLIED\tREBOOT REQUIRED\tWARNINGS\n", results, [](const auto& result) {
        const mv::ApplyConfigurationResponse& r = result.value;
        std::vector<std::string> warnings(r.warnings().begin(), r.warnings().end());
        return absl::StrCat(PrintableCell(result.target), "\ttrue\t",
                            r.reboot_required() ? "true" : "false", "\t",
                            PrintableCell(FormatList(warnings)), "\n");
      });
}

namespace {

struct ApplyOptions {
  std::string file;
  std::string mode;
  FanOutTableOptions fan_out;
};

constexpr std::string_view kInsecureWarning =
    "WARNING: --insecure does not authenticate the machine; use --cert-fingerprint on untrusted "
    "networks\n";

}  // namespace

void AddApplyConfigCommand(Command& root, ClientFactoryProvider provider,
                           std::function<bool()> maintenance) {
  // The flags write through raw pointers into this object after this function has returned. The
  // action's copy of the shared_ptr keeps it alive until then.
  auto options = std::make_shared<ApplyOptions>();
  Command& cmd = root.AddCommand("apply-config", "Apply a machine configuration");
  cmd.AddStringFlag("file", 'f', &options->file, "-", "machine configuration path or - for stdin");
  cmd.AddStringFlag("mode", 0, &options->mode, "auto", "apply mode (auto or staged)");
  AddFanOutTableFlags(cmd, &options->fan_out);
  cmd.SetAction([options, provider, maintenance](const CommandEnv& env) -> Error {
    // The mode is checked before the document is read, so a mistyped mode does not consume
    // standard input.
    Expected<mv::ApplyMode> mode = ParseApplyMode(options->mode);
    if (!mode) return mode.error();
    Expected<std::string> document = ReadValidMachineConfig(env.in, env.err, options->file);
    if (!document) return document.error();
    // maintenance is a function because its answer is needed when the command runs, not when it is
    // registered. If the warning cannot be written, the command ends here and nothing is sent.
    if (maintenance()) {
      if (Error err = WriteTo(env.err, kInsecureWarning)) return err;
    }
    mv::ApplyConfigurationRequest request;
    // The document is moved into the request, so it must not be read after this line.
    request.set_yaml(*std::move(document));
    request.set_mode(*mode);
    // The lambda returns the response unchanged, so WriteApplyResults gets the whole message as
    // result.value and can read both the reboot flag and the warnings from it.
    return RunFanOutTable(env, provider, options->fan_out,
                          StubCall(&mv::MachineService::Stub::ApplyConfiguration, request,
                                   [](const mv::ApplyConfigurationResponse& r) { return r; }),
                          WriteApplyResults);
  });
}

}  // namespace nimb::cli
