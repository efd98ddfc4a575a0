// exporter: the fleet's metrics for Prometheus, over HTTP, until interrupted.
#include "src/exporter/exporter.h"

#include <memory>

#include "src/cli/command_families.h"
#include "src/clientconfig/config.h"
#include "src/runner/parallel_flag.h"

namespace nimb::cli {

// Registers the exporter command: its setup binds flags to an options object, and its action hands
// a description of the fleet to exporter::Run. build is copied into the setup function, but
// connection is held by reference there, in the action and in resolve, so it has to outlive the
// command tree and the run. An error from the path search or from Run becomes the action's result.
void AddExporterCommand(commandtree::Command& root, const common::v1alpha1::VersionInfo& build,
                        const runner::ConnectionOptions& connection) {
  root.AddCommand(
      "exporter", "Serve the machines' metrics to Prometheus",
      [build, &connection](commandtree::Command& cmd) {
        // Shared because setup returns before the action runs: the flags are bound to this object,
        // and the action's copy of the pointer keeps it alive.
        auto options = std::make_shared<exporter::ExporterOptions>();
        options->build = build;
        cmd.SetManualDescription(
            "Serve the metrics of every target of the selected contexts over HTTP until\n"
            "interrupted: /probe?context=C&target=T asks one machine, /targets lists the\n"
            "machines for Prometheus' HTTP service discovery (re-read when the client\n"
            "configuration changes), and /metrics shows the exporter's own figures.\n"
            "Each probe's outcome is logged on standard error.");
        cmd.AddFlag(&options->listen, {.name = "listen",
                                       .help = "the address to serve on (HOST:PORT)",
                                       .default_value = exporter::kDefaultListen});
        runner::AddParallelFlag(cmd, &options->parallel, "probe");
        cmd.SetAction([options, &connection](const commandtree::CommandEnv& env) -> Error {
          Expected<runner::ClientConfigPath> path =
              runner::FindClientConfig(connection.config_path);
          if (!path) return path.error();
          options->timeout = connection.timeout;
          exporter::FleetSource source{
              .config_path = path->path,
              .resolve = [&connection]() -> Expected<std::vector<clientconfig::ResolvedContext>> {
                // Loads the configuration anew on each call, so an edited file is seen by the next
                // resolve; a load error goes to whoever called it.
                Expected<clientconfig::Config> config = runner::LoadClientConfig(connection);
                if (!config) return Unexpected(config.error());
                return clientconfig::ResolveContexts(&*config, runner::Selection(connection));
              },
              .timeout = connection.timeout,
              .maintenance = connection.maintenance,
              .fingerprint = connection.fingerprint};
          return exporter::Run(env.ctx, std::move(source), *options, env.err);
        });
      });
}

}  // namespace nimb::cli
