// The configuration generator: from a handful of operator inputs it builds
// a new single-node cluster's machine configuration, with a fresh issuing
// CA, cluster token and k3s token, and the matching client configuration
// with an admin client certificate. The machine configuration is validated
// before anything is returned, so a generated configuration is valid by
// construction. Everything happens in memory.
//
// Thread-safety: no shared state; GenerateConfig may run concurrently with itself.
#ifndef NIMB_GENERATE_GENERATE_H_
#define NIMB_GENERATE_GENERATE_H_

#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "src/base/error.h"
#include "src/machineconfig/config.h"

namespace nimb::generate {

struct GeneratorOptions {
  std::string cluster_name;
  std::string node_name;
  std::string hostname;
  std::string endpoint;  // blank means hostname:50000
  machineconfig::NetworkInterface network_interface;
  std::string k3s_version;
  machineconfig::InstallMode install_mode;
  std::optional<absl::Time> now;  // moment of issue; absent means the current time
};

// The payload of the error of a generated configuration that breaks a rule.
struct ValidationError {
  std::vector<machineconfig::Violation> violations;
};

struct GeneratedConfig {
  std::string machine_config;
  std::string client_config;
};

Expected<GeneratedConfig> GenerateConfig(const GeneratorOptions& options);

// 32 random bytes as unpadded URL-safe base64 (43 characters).
Expected<std::string> RandomToken();

}  // namespace nimb::generate

#endif  // NIMB_GENERATE_GENERATE_H_
