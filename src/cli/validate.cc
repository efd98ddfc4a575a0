// validate config: checks a machine configuration offline.
#include <memory>

#include "src/base/output.h"
#include "src/cli/command_families.h"
#include "src/machineconfig/input.h"
#include "src/output/output_format.h"
#include "src/runner/output_flag.h"

namespace nimb::cli {
namespace {

// Filled by the flag parser and read by the action when the command runs.
struct ValidateOptions {
  std::string file;
  output::OutputFlag output;
};

// {"valid": ..., "violations": [{"field": ..., "description": ...}, ...]}
std::string ValidationJson(const std::vector<machineconfig::Violation>& violations) {
  // Without violations the list stays empty and the document says valid is true.
  std::vector<std::string> elements;
  for (const machineconfig::Violation& v : violations) {
    elements.push_back(output::JsonObject()
                           .Add("field", output::JsonString(v.field))
                           .Add("description", output::JsonString(v.description))
                           .Text());
  }
  return output::JsonObject()
      .Add("valid", output::JsonBool(violations.empty()))
      .Add("violations", output::JsonArray(elements))
      .Text();
}

// The machine-readable report: the document on the output stream, the
// violation lines on the error stream as with the plain report.
Error RunStructuredValidation(const commandtree::CommandEnv& env, const ValidateOptions& options) {
  // This reader hands violations back as data, so they can go into the document. An error here
  // means there is no result to report, and no document is written.
  Expected<machineconfig::CheckedMachineConfig> checked =
      machineconfig::ReadCheckedMachineConfig(env.ctx, env.in, env.err, options.file);
  if (!checked) return checked.error();
  const std::vector<machineconfig::Violation>& violations = checked->violations;
  // The document goes out first, for invalid configurations too, so a script can parse it whatever
  // the exit status.
  if (Error err =
          output::WriteStructured(env.out, options.output.format(), ValidationJson(violations))) {
    return err;
  }
  if (violations.empty()) return Error();
  if (Error err = machineconfig::WriteViolations(env.err, violations)) return err;
  // Returned after everything is written, so that an invalid configuration still ends in a failing
  // exit status.
  return machineconfig::ErrInvalidMachineConfig();
}

}  // namespace

void AddValidateCommand(commandtree::Command& root) {
  root.AddCommand("validate", "Validate configuration files", [](commandtree::Command& group) {
    commandtree::Command& cmd = group.AddCommand("config", "Validate a machine configuration");
    cmd.SetManualDescription(
        "Check a machine configuration file (or standard input) offline against every\n"
        "rule that apply-config enforces, and list all violations. The exit status is\n"
        "2 when the configuration is invalid.");
    cmd.AddExample("Check a file before applying it:", "nimbctl validate config -f machine.yaml");
    // The flags store plain pointers into this object. The action's copy of the shared pointer
    // keeps it alive after this function has returned.
    auto options = std::make_shared<ValidateOptions>();
    cmd.AddFlag(&options->file, {.name = "file",
                                 .shorthand = 'f',
                                 .help = "machine configuration path or - for stdin",
                                 .default_value = "-"});
    cmd.CompleteFlag("file", commandtree::Completion::Files());
    runner::AddOutputFlag(cmd, &options->output);
    cmd.SetAction([options](const commandtree::CommandEnv& env) -> Error {
      // The format is known only after parsing, so the choice is made inside the action and not
      // while the command is being set up.
      if (options->output.format() != output::OutputFormat::kTable) {
        return RunStructuredValidation(env, *options);
      }
      // Here an invalid configuration comes back as an error, unlike in the structured path, so
      // the line below is printed for valid input alone.
      Expected<machineconfig::LoadedMachineConfig> document =
          machineconfig::ReadValidMachineConfig(env.ctx, env.in, env.err, options->file);
      if (!document) return document.error();
      return WriteTo(env.out, "configuration is valid\n");
    });
  });
}

}  // namespace nimb::cli
