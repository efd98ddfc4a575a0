/*
 * Builds one valid machine configuration from fixed options, keeps its YAML for the life of the
 * process, and parses that text afresh for each caller that wants the loaded form.
 */
#include "src/testing/machine_config.h"

#include <cstdlib>
#include <iostream>

namespace nimb::testing {

generate::GeneratorOptions AlphaGeneratorOptions() {
  generate::GeneratorOptions options;
  options.cluster_name = "alpha";
  options.node_name = "node-a";
  options.hostname = "node-a";
  options.network_interface.name = "eth0";
  options.network_interface.dhcp = true;
  options.k3s_version = "v1.33.3+k3s1";
  options.install_mode.value = "airgap";
  return options;
}

const std::string& GeneratedConfigYaml() {
  // Initialised once, even under concurrent first calls, and never deleted, so the returned
  // reference stays valid during static destruction.
  static const std::string* yaml = [] {
    Expected<generate::GeneratedConfig> generated =
        generate::GenerateConfig(AlphaGeneratorOptions());
    if (!generated) {
      std::cerr << "generate test configuration: " << generated.error().message() << "\n";
      std::abort();
    }
    return new std::string(generated->machine_config);
  }();
  return *yaml;
}

machineconfig::MachineConfig GeneratedConfig() {
  return *machineconfig::Load(GeneratedConfigYaml());
}

}  // namespace nimb::testing
