// kubeconfig: fetches a temporary kubeconfig from one machine.
#include "cluster/v1alpha1/cluster.grpc.pb.h"
#include "src/base/output.h"
#include "src/cli/commands.h"
#include "src/cli/files.h"
#include "src/cli/single_target.h"
#include "src/client/call.h"

namespace nimb::cli {

namespace cv = cluster::v1alpha1;

void AddKubeconfigCommand(commandtree::Command& root, ClientFactoryProvider provider) {
  auto output = std::make_shared<std::string>();
  commandtree::Command& cmd = root.AddCommand("kubeconfig", "Retrieve a temporary k3s kubeconfig");
  cmd.AddFlag(output.get(), {.name = "output",
                             .shorthand = 'o',
                             .help = "output path or - for stdout",
                             .default_value = "-"});
  cmd.CompleteFlag("output", commandtree::Completion::Files());
  cmd.SetAction([provider, output](const commandtree::CommandEnv& env) {
    return RunSingleTarget(
        env, provider, "kubeconfig",
        [&](const Context& request, const std::shared_ptr<grpc::Channel>& channel) -> Error {
          cv::ClusterService::Stub stub(channel);
          auto response = client::UnaryCall(request, stub, &cv::ClusterService::Stub::GetKubeconfig,
                                            cv::GetKubeconfigRequest());
          if (!response) return response.error();
          if (response->kubeconfig().empty()) {
            return Error::New("server returned an empty kubeconfig");
          }
          if (*output == "-") return WriteTo(env.out, response->kubeconfig());
          return WriteExclusiveFile(*output, response->kubeconfig());
        });
  });
}

}  // namespace nimb::cli
