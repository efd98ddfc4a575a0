// kubeconfig: fetches a temporary kubeconfig from one machine.
#include "cluster/v1alpha1/cluster.pb.h"
#include "src/base/output.h"
#include "src/cli/command_families.h"
#include "src/cli/secret_files.h"
#include "src/client/call.h"
#include "src/client/methods.h"
#include "src/runner/single_target.h"

namespace nimb::cli {

namespace cv = cluster::v1alpha1;

void AddKubeconfigCommand(commandtree::Command& root, runner::FleetProvider provider) {
  root.AddCommand(
      "kubeconfig", "Retrieve a temporary k3s kubeconfig", [provider](commandtree::Command& cmd) {
        // The flag holds only the raw pointer, while the action reads the string later, after this
        // function has returned. The action's copy of the shared_ptr keeps the string alive until
        // then.
        auto output = std::make_shared<std::string>();
        cmd.SetManualDescription(
            "Fetch a kubeconfig with a short-lived credential from the k3s server of one\n"
            "machine and print it, or write it to a new file (mode 0600) with -o.");
        cmd.AddFlag(output.get(), {.name = "output",
                                   .shorthand = 'o',
                                   .help = "output path or - for stdout",
                                   .default_value = "-"});
        cmd.CompleteFlag("output", commandtree::Completion::Files());
        cmd.SetAction([provider, output](const commandtree::CommandEnv& env) -> Error {
          // A credential fetched for a path that cannot take it would be lost.
          if (*output != "-") {
            if (Error err = CheckNewFilePath(*output)) return err;
          }
          // The callback captures by reference, so it has to finish before this action returns.
          return runner::RunSingleTarget(
              env, provider, "kubeconfig",
              [&](const Context& request, const std::shared_ptr<grpc::Channel>& channel) -> Error {
                auto response = client::UnaryCall(
                    request, *channel, client::methods::kGetKubeconfig, cv::GetKubeconfigRequest());
                if (!response) return response.error();
                // A proto3 string field that was never set also reads as empty. Either way the
                // command fails here, before a file is created or an empty output passes for
                // success.
                if (response->kubeconfig().empty()) {
                  return Error::New("server returned an empty kubeconfig");
                }
                // Only the exact text "-" means stdout; a file of that name can be given as "./-".
                // The file write can still fail after the earlier path check, so its error is
                // returned too.
                if (*output == "-") return WriteTo(env.out, response->kubeconfig());
                return WriteExclusiveFile(*output, response->kubeconfig());
              });
        });
      });
}

}  // namespace nimb::cli
