// apply-config: validates a machine configuration locally, then sends the
// very bytes read to every machine.
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "machine/v1alpha1/machine.pb.h"
#include "src/base/output.h"
#include "src/base/text.h"
#include "src/cli/command_families.h"
#include "src/cli/foreign_ca.h"
#include "src/client/methods.h"
#include "src/machineconfig/input.h"
#include "src/output/cells.h"
#include "src/output/output_format.h"
#include "src/output/results_output.h"
#include "src/output/target_names.h"
#include "src/runner/fan_out_table.h"
#include "src/runner/fleet_provider.h"
#include "src/runner/output_flag.h"
#include "src/runner/rollout.h"

namespace nimb::cli {

namespace mv = machine::v1alpha1;

Error WriteApplyResults(
    std::ostream& out,
    const std::vector<client::TargetResult<mv::ApplyConfigurationResponse>>& results) {
  // The callback reads only the response and never result.err; APPLIED is therefore the literal
  // "true" in the rows it makes.
  return output::WriteResultsTable(
      out, "TARGET\tAPPLIED\tREBOOT REQUIRED\tWARNINGS\n", results, [](const auto& result) {
        const mv::ApplyConfigurationResponse& r = result.value;
        std::vector<std::string> warnings(r.warnings().begin(), r.warnings().end());
        return absl::StrCat(output::PrintableCell(result.target), "\ttrue\t",
                            r.reboot_required() ? "true" : "false", "\t",
                            output::PrintableCell(FormatList(warnings)), "\n");
      });
}

Error WriteValidateResults(
    std::ostream& out,
    const std::vector<client::TargetResult<mv::ValidateConfigurationResponse>>& results) {
  return output::WriteResultsTable(
      out, "TARGET\tVALID\tVIOLATIONS\n", results, [](const auto& result) {
        const mv::ValidateConfigurationResponse& r = result.value;
        std::vector<std::string> violations;
        // A violation with field "a.b" and description "bad" becomes "a.b: bad"; without a field
        // the description stands alone. Each goes through PrintableCell before the join, so the ";
        // " separators are added to text already made printable.
        for (const common::v1alpha1::FieldViolation& v : r.violations()) {
          violations.push_back(output::PrintableCell(
              v.field().empty() ? v.description()
                                : absl::StrCat(v.field(), ": ", v.description())));
        }
        // An empty list means a valid document: the row then reads "true" with "-" in place of
        // violations.
        return absl::StrCat(output::PrintableCell(result.target), "\t",
                            violations.empty() ? "true" : "false", "\t",
                            violations.empty() ? "-" : absl::StrJoin(violations, "; "), "\n");
      });
}

namespace {

// {"valid": ..., "violations": [...]}: the verdict of the VALID column
// beside the machine's answer.
Expected<std::string> ValidateJson(const mv::ValidateConfigurationResponse& response) {
  std::vector<std::string> violations;
  for (const common::v1alpha1::FieldViolation& v : response.violations()) {
    // The first violation that cannot be rendered ends the function with its error, so no
    // shortened list is passed off as complete.
    Expected<std::string> violation = output::MessageJson(v);
    if (!violation) return violation;
    violations.push_back(*std::move(violation));
  }
  // The verdict is derived from the same test that the table uses, an empty violations list, so
  // the two output forms cannot disagree.
  return output::JsonObject()
      .Add("valid", output::JsonBool(response.violations().empty()))
      .Add("violations", output::JsonArray(violations))
      .Text();
}

// Only the two flags below have defaults here; file and mode get theirs, "-" and "auto", when the
// command's flags are registered.
struct ApplyOptions {
  std::string file;
  std::string mode;
  bool dry_run = false;
  bool allow_new_ca = false;
  runner::FanOutTableOptions fan_out;
  runner::RolloutOptions rollout;
};

std::vector<std::string> TargetsWithViolations(
    const std::vector<client::TargetResult<mv::ValidateConfigurationResponse>>& results) {
  // Computed over all results, failed ones included, so the way a target is named does not depend
  // on which machines found violations.
  const bool several = output::SpansContexts(results);
  std::vector<std::string> targets;
  for (const auto& result : results) {
    // A failed target has no answer to judge, so it is left out here and counts through the run's
    // own error instead.
    if (!result.err && result.value.violations_size() > 0) {
      targets.push_back(output::TargetName(result.context, result.target, several));
    }
  }
  return targets;
}

// The machines check the document instead of applying it. A target that
// failed makes the run fail (1); otherwise a machine that found violations
// makes the configuration invalid (2).
// With -o each target shows its whole response under "validate".
Error RunDryRun(const commandtree::CommandEnv& env, const runner::FleetProvider& provider,
                const runner::FanOutTableOptions& options, std::string document) {
  mv::ValidateConfigurationRequest request;
  request.set_yaml(std::move(document));
  // Filled by the callback below, which captures it by reference while RunFanOutTable runs, and
  // read only after that call returns. It stays empty if the callback is not reached.
  std::vector<std::string> refused;
  Error err = runner::RunFanOutTable(
      env, provider, options, runner::MethodCall(client::methods::kValidateConfiguration, request),
      [&](std::ostream& out,
          const std::vector<client::TargetResult<mv::ValidateConfigurationResponse>>& results) {
        // Recorded before anything is written, so the refusals are known even when writing the
        // results fails.
        refused = TargetsWithViolations(results);
        output::ResultsOutput<mv::ValidateConfigurationResponse> shown =
            output::ResponseOutput<mv::ValidateConfigurationResponse>("validate",
                                                                      WriteValidateResults);
        // Replaces the JSON form that ResponseOutput set up, so that the output carries the
        // "valid" verdict, which is not a field of the response.
        shown.shown_json = ValidateJson;
        return output::WriteResults(out, options.output.format(), results, shown);
      });
  std::vector<Error> invalid;
  for (const std::string& target : refused) {
    // Only when nothing failed does the run end as an invalid configuration.
    invalid.push_back(err ? Error::New(absl::StrCat(
                                target, ": ", machineconfig::ErrInvalidMachineConfig().message()))
                          : Error::Wrap(target, machineconfig::ErrInvalidMachineConfig()));
  }
  // The run's own error goes first, ahead of the refusals. It is inserted even when it holds no
  // error, so after a run without failures or refusals Join receives a single empty Error.
  invalid.insert(invalid.begin(), err);
  return Join(std::move(invalid));
}

// The mode that --mode names: auto or staged, the flag's choices.
mv::ApplyMode ApplyModeOf(const std::string& mode) {
  // Anything but "staged" maps to auto, so this relies on the flag's choices having refused other
  // words before the action runs.
  return mode == "staged" ? mv::APPLY_MODE_STAGED : mv::APPLY_MODE_AUTO;
}

constexpr std::string_view kInsecureWarning =
    "WARNING: --insecure does not authenticate the machine; use --cert-fingerprint on untrusted "
    "networks\n";

// A configuration of another cluster is announced on a terminal before it
// is sent, and refused with --wait unless allowed. A client configuration
// that cannot be read is left to the fleet, which fails in its own words.
Error CheckCa(const commandtree::CommandEnv& env, const runner::ConnectionOptions& connection,
              const ApplyOptions& options, std::string_view document) {
  // In maintenance mode the selected contexts are not compared with the document at all.
  if (connection.maintenance) return Error();
  // True only for --wait without --allow-new-ca, the combination that turns a foreign CA into a
  // refusal. With both flags, a terminal still gets the warning and the document is sent.
  const bool waits = options.rollout.wait && !options.allow_new_ca;
  // With no terminal to warn and no wait to refuse, the result would go unused, so the contexts
  // are not even resolved.
  if (!env.err_is_terminal && !waits) return Error();
  Expected<std::vector<clientconfig::ResolvedContext>> contexts =
      runner::SelectedContexts(connection);
  if (!contexts) return Error();
  std::optional<ForeignCa> foreign = FindForeignCa(document, *contexts);
  if (!foreign) return Error();
  // Names the input in the message: the "-" that selects standard input would mean little there.
  const std::string file = options.file == "-" ? "standard input" : options.file;
  // The refusal comes before the warning, so with --wait on a terminal the user gets one message
  // about the CA, not two.
  if (waits) return Error::New(ForeignCaWaitRefusal(file, *foreign));
  return WriteTo(env.err, ForeignCaWarning(file, *foreign));
}

}  // namespace

// provider is copied into the lambdas, but connection is captured by reference: it must outlive
// the command, and its fields are read when the action runs, not at registration.
void AddApplyConfigCommand(commandtree::Command& root, runner::FleetProvider provider,
                           const runner::ConnectionOptions& connection) {
  root.AddCommand(
      "apply-config", "Apply a machine configuration",
      [provider, &connection](commandtree::Command& cmd) {
        // Flags, check and action share this one object. The flags hold raw pointers into it, and
        // the copies captured by the check and the action keep it alive after this setup returns.
        auto options = std::make_shared<ApplyOptions>();
        cmd.SetManualDescription(
            "Validate a machine configuration file (or standard input) offline, then send\n"
            "its very bytes to every target of the selected contexts. An invalid\n"
            "configuration is refused before anything is sent: its violations are listed\n"
            "and the exit status is 2.\n"
            "\n"
            "A machine without an operational configuration is reached with --insecure\n"
            "(maintenance TLS), optionally pinned with --cert-fingerprint.\n"
            "\n"
            "A configuration whose CA a selected context does not trust (another\n"
            "cluster's) makes the machine's API restart with that CA, after which the\n"
            "context can no longer reach it. On a terminal a warning names both CAs'\n"
            "SHA-256 fingerprints before anything is sent; --wait is refused unless\n"
            "--allow-new-ca is given, since the wait could not reach the machines.");
        cmd.AddExample("Check a configuration against the machines without changing them:",
                       "nimbctl apply-config -f machine.yaml --dry-run");
        cmd.AddExample("Apply it to a new machine in maintenance mode:",
                       "nimbctl --insecure -n 10.0.0.5 apply-config -f machine.yaml");
        cmd.AddFlag(&options->file, {.name = "file",
                                     .shorthand = 'f',
                                     .help = "machine configuration path or - for stdin",
                                     .default_value = "-"});
        // The rollout flags' combinations are refused first, then -o's
        // value, then --mode's.
        cmd.AddCheck([options](const commandtree::CommandEnv& env) {
          // A dry run does not go through the rollout's own check; RefuseWith takes its place and
          // is given the flag to name. RunDryRun never receives the rollout options.
          return options->dry_run ? runner::RolloutOptions::RefuseWith(env, "--dry-run")
                                  : options->rollout.Check(env);
        });
        // One list feeds both the help text and the accepted values, so they cannot drift apart. A
        // word added here also needs a case in ApplyModeOf, which would otherwise turn it into
        // auto.
        const std::vector<std::string> modes = {"auto", "staged"};
        cmd.AddFlag(&options->mode,
                    {.name = "mode",
                     .help = absl::StrCat("apply mode (", commandtree::Alternatives(modes), ")"),
                     .default_value = "auto",
                     .choices = modes,
                     .choice_noun = "apply mode"});
        cmd.CompleteFlag("file", commandtree::Completion::Files());
        cmd.AddFlag(&options->dry_run,
                    {.name = "dry-run",
                     .help = "have the machines validate the configuration without applying it"});
        runner::AddOutputFlag(cmd, &options->fan_out.output);
        runner::AddFanOutTableFlags(cmd, &options->fan_out);
        runner::AddRolloutFlags(cmd, &options->rollout, /*can_wait=*/true);
        // --mode is registered before -o above, so the order wanted for their checks has to be
        // stated explicitly.
        cmd.OrderFlagChecks({"output", "mode"});
        cmd.AddFlag(&options->allow_new_ca,
                    {.name = "allow-new-ca",
                     .help = "with --wait, apply a configuration whose CA the selected contexts "
                             "do not trust"});
        // Stored among the rollout options although it is registered here, so RunRollout receives
        // it together with the flags from AddRolloutFlags.
        cmd.AddFlag(&options->rollout.reboot,
                    {.name = "reboot",
                     .help = "reboot, in the same batch, each machine that answers \"reboot "
                             "required\" and does not restart by itself, or with --mode staged "
                             "each machine that staged the configuration"});
        cmd.SetAction([options, provider,
                       &connection](const commandtree::CommandEnv& env) -> Error {
          // Reading comes first: a document that fails here ends the command before the
          // maintenance warning, the CA check or any request.
          Expected<std::string> document =
              machineconfig::ReadApplicableMachineConfig(env.ctx, env.in, env.err, options->file);
          if (!document) return document.error();
          // Placed ahead of the dry-run branch because a dry run also sends the document to the
          // machine, so the warning applies to it too. A failed write stops the command before
          // sending.
          if (connection.maintenance) {
            if (Error err = WriteTo(env.err, kInsecureWarning)) return err;
          }
          // The document is moved out here, which is sound only because this branch returns. It
          // also bypasses CheckCa, since a dry run does not apply the new CA.
          if (options->dry_run)
            return RunDryRun(env, provider, options->fan_out, *std::move(document));
          // Must precede the move into the request below: CheckCa looks at the document's text
          // through a view.
          if (Error err = CheckCa(env, connection, *options, *document)) return err;
          mv::ApplyConfigurationRequest request;
          request.set_yaml(*std::move(document));
          request.set_mode(ApplyModeOf(options->mode));
          auto call = runner::MethodCall(client::methods::kApplyConfiguration, request);
          // Copied into a bool so that the callback below does not depend on the request.
          const bool staged = request.mode() == mv::APPLY_MODE_STAGED;
          return runner::RunRollout<decltype(call), mv::ApplyConfigurationResponse>(
              env, provider, options->fan_out, options->rollout, call,
              [staged](const mv::ApplyConfigurationResponse& r) {
                // A staged configuration gives kWhenAsked whatever the response says. In auto mode
                // the answer decides: reboot_required true gives kMaybe, false gives kNo.
                if (staged) return runner::Restart::kWhenAsked;
                return r.reboot_required() ? runner::Restart::kMaybe : runner::Restart::kNo;
              },
              output::ResponseOutput<mv::ApplyConfigurationResponse>("apply", WriteApplyResults),
              "applying");
        });
      });
}

}  // namespace nimb::cli
