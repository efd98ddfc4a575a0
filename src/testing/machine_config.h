// A valid machine configuration for the daemon's tests, generated once per
// test binary the way `nimbctl gen config` makes one: cluster alpha, node
// and host node-a, DHCP on eth0, k3s v1.33.3+k3s1 enabled; and the
// generator options that make it, for tests that vary them.
//
// Thread-safety: the document is made once and only read afterwards.
#ifndef NIMB_TESTING_MACHINE_CONFIG_H_
#define NIMB_TESTING_MACHINE_CONFIG_H_

#include <string>

#include "src/generate/generate.h"
#include "src/machineconfig/config.h"

namespace nimb::testing {

// The options of the generated configuration below.
generate::GeneratorOptions AlphaGeneratorOptions();

// The YAML document.
const std::string& GeneratedConfigYaml();
// The same, loaded.
machineconfig::MachineConfig GeneratedConfig();

}  // namespace nimb::testing

#endif  // NIMB_TESTING_MACHINE_CONFIG_H_
