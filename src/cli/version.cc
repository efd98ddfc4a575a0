// version: the client's build line and, with --remote, every server's.
#include <memory>

#include "absl/strings/str_cat.h"
#include "machine/v1alpha1/machine.pb.h"
#include "src/base/output.h"
#include "src/buildinfo/info.h"
#include "src/cli/command_families.h"
#include "src/cli/inspection_outputs.h"
#include "src/client/methods.h"
#include "src/output/cells.h"
#include "src/output/output_format.h"
#include "src/output/results_output.h"
#include "src/runner/fan_out_table.h"
#include "src/runner/output_flag.h"

namespace nimb::cli {
namespace {

// Lives in a shared_ptr made by AddVersionCommand: the flags write into it through raw pointers,
// and the action reads it when the command runs.
struct VersionOptions {
  bool remote = false;
  runner::FanOutTableOptions fan_out;
};

namespace mv = machine::v1alpha1;

// A server's version, or nullptr when its response carries none (shown as
// for an absent record).
const common::v1alpha1::VersionInfo* ServerVersion(const mv::GetVersionResponse& r) {
  return r.has_version() ? &r.version() : nullptr;
}

Error WriteVersionResults(
    std::ostream& out, const std::vector<client::TargetResult<mv::GetVersionResponse>>& results) {
  return output::WriteResultsTable(
      out, "TARGET\tSERVER VERSION\n", results, [](const auto& result) {
        // Both cells go through PrintableCell because the version text comes from a server.
        // ServerVersion may hand buildinfo::String a nullptr here, which is the case of a response
        // without a version.
        return absl::StrCat(output::PrintableCell(result.target), "\t",
                            output::PrintableCell(buildinfo::String(ServerVersion(result.value))),
                            "\n");
      });
}

// Used by the table and the structured path alike, so both send the same empty request.
auto GetVersionCall() {
  return runner::MethodCall(client::methods::kGetVersion, mv::GetVersionRequest());
}

// The machine-readable form: {"client": ...} and, with --remote,
// "servers": [...] after it.
Error RunStructuredVersion(const commandtree::CommandEnv& env,
                           const common::v1alpha1::VersionInfo& build,
                           const VersionOptions& options, const runner::FleetProvider& provider) {
  output::OutputFormat format = options.fan_out.output.format();
  // Without --remote the provider is not used, and std::nullopt leaves the "servers" member out of
  // the document altogether.
  if (!options.remote) {
    Expected<std::string> document = VersionDocument(build, std::nullopt);
    if (!document) return document.error();
    return output::WriteStructured(env.out, format, *document);
  }
  // The client part is written inside the callback too, because the output has to be one document:
  // it can only be put together once the servers' results are there. If either conversion fails,
  // the callback returns that error before it has written anything.
  return runner::RunFanOutTable(
      env, provider, options.fan_out, GetVersionCall(),
      [&](std::ostream& out,
          const std::vector<client::TargetResult<mv::GetVersionResponse>>& results) -> Error {
        Expected<std::string> servers = ResultsJson(results, ServerVersionResults());
        if (!servers) return servers.error();
        Expected<std::string> document = VersionDocument(build, *servers);
        if (!document) return document.error();
        return output::WriteStructured(out, format, *document);
      });
}

}  // namespace

// The one description of how server versions are shown: the table run takes it whole and
// RunStructuredVersion passes it to ResultsJson, so a change here reaches both forms.
output::ResultsOutput<mv::GetVersionResponse> ServerVersionResults() {
  return {.kind = "version", .shown = ServerVersion, .table = WriteVersionResults};
}

// Both parts are JSON text by the time they are added: the client from MessageJson, `servers` from
// ResultsJson. The optional is tested for presence, not content, so even an empty string would add
// the member.
Expected<std::string> VersionDocument(const common::v1alpha1::VersionInfo& build,
                                      const std::optional<std::string>& servers) {
  Expected<std::string> client = output::MessageJson(build);
  if (!client) return client;
  output::JsonObject document;
  document.Add("client", *client);
  if (servers) document.Add("servers", *servers);
  return document.Text();
}

// `build` and `provider` are copied into the closures, but `connection` is captured by reference
// and must outlive the command.
void AddVersionCommand(commandtree::Command& root, const common::v1alpha1::VersionInfo& build,
                       runner::FleetProvider provider, runner::ConnectionOptions& connection) {
  root.AddCommand(
      "version", "Print client and optionally server versions",
      [build, provider, &connection](commandtree::Command& cmd) {
        // The action's copy of this pointer keeps the options alive after this setup function has
        // returned; the flags below hold only addresses inside them.
        auto options = std::make_shared<VersionOptions>();
        cmd.SetManualDescription(
            "Print nimbctl's version, revision and build time; with --remote also the\n"
            "version of every target of the selected contexts.");
        cmd.AddFlag(&options->remote,
                    {.name = "remote", .help = "query server versions using the selected context"});
        runner::AddOutputFlag(cmd, &options->fan_out.output);
        runner::AddFanOutTableFlags(cmd, &options->fan_out);
        cmd.SetAction(
            [build, options, provider, &connection](const commandtree::CommandEnv& env) -> Error {
              // The client line is printed before the fleet is asked for, and a
              // warning of a certificate that ends soon belongs before any output.
              if (options->remote) runner::AnnounceExpiryNow(connection);
              // Decided before the client line is printed, since plain text ahead of the document
              // would make the output unparsable as JSON.
              if (options->fan_out.output.format() != output::OutputFormat::kTable) {
                return RunStructuredVersion(env, build, *options, provider);
              }
              if (Error err =
                      WriteTo(env.out, absl::StrCat("nimbctl ", buildinfo::String(&build), "\n"))) {
                return err;
              }
              // A default Error means success. With --remote the client line has already been
              // written by now, so it stays even when the run over the servers fails.
              if (!options->remote) return Error();
              return runner::RunFanOutTable(env, provider, options->fan_out, GetVersionCall(),
                                            ServerVersionResults());
            });
      });
}

}  // namespace nimb::cli
