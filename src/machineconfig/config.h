// MachineConfig is the machine configuration document: who a machine is
// (node, cluster and host names), its network interfaces, the credentials of
// its management API and its single-node k3s settings. Load reads the YAML
// form strictly, Marshal writes it back in a fixed layout, DeepCopy makes an
// independent copy; Validate (validate.h) applies the rules.
//
// Thread-safety: plain values and pure functions; a record is not guarded.
#ifndef NIMB_MACHINECONFIG_CONFIG_H_
#define NIMB_MACHINECONFIG_CONFIG_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace nimb::machineconfig {

inline constexpr std::string_view kMachineConfigAPIVersion = "config.nimb.dev/v1alpha1";
inline constexpr std::string_view kMachineConfigKind = "MachineConfig";
inline constexpr size_t kMaxMachineConfigSize = 4194304;
inline constexpr std::string_view kInstallModeAirgap = "airgap";
inline constexpr std::string_view kInstallModeOnline = "online";
inline constexpr std::string_view kK3sRoleServer = "server";

// Distinct text types, so that a role cannot be passed as an install mode.
struct InstallMode {
  std::string value;
  bool operator==(const InstallMode&) const = default;
};
struct K3sRole {
  std::string value;
  bool operator==(const K3sRole&) const = default;
};

struct Metadata {
  std::string name;
  std::string cluster;
  bool operator==(const Metadata&) const = default;
};

struct NetworkInterface {
  std::string name;
  bool dhcp = false;
  std::vector<std::string> addresses;    // omitted when empty
  std::string gateway;                   // omitted when empty
  std::vector<std::string> dns_servers;  // key dnsServers; omitted when empty
  bool operator==(const NetworkInterface&) const = default;
};

struct Network {
  std::vector<NetworkInterface> interfaces;
  bool operator==(const Network&) const = default;
};

struct Machine {
  std::string hostname;
  Network network;
  bool operator==(const Machine&) const = default;
};

struct IssuingCA {
  std::string certificate;
  std::string private_key;  // key privateKey
  bool operator==(const IssuingCA&) const = default;
};

struct AcceptedCA {
  std::string certificate;
  bool operator==(const AcceptedCA&) const = default;
};

struct APISecurity {
  IssuingCA issuing_ca;                           // key issuingCA
  std::vector<AcceptedCA> accepted_cas;           // key acceptedCAs
  std::string cluster_token;                      // key clusterToken
  std::vector<std::string> enrollment_endpoints;  // key enrollmentEndpoints; omitted when empty
  bool operator==(const APISecurity&) const = default;
};

struct Security {
  APISecurity api;
  bool operator==(const Security&) const = default;
};

struct K3s {
  bool enabled = false;
  std::string version;                  // omitted when empty
  InstallMode install_mode;             // key installMode; omitted when empty
  K3sRole role;                         // omitted when empty
  std::string server_url;               // key serverURL; omitted when empty
  std::string token;                    // omitted when empty
  std::vector<std::string> extra_args;  // key extraArgs; omitted when empty
  bool operator==(const K3s&) const = default;
};

struct MachineConfig {
  std::string api_version;  // key apiVersion
  std::string kind;
  Metadata metadata;
  Machine machine;
  Security security;
  K3s k3s;
  bool operator==(const MachineConfig&) const = default;

  MachineConfig DeepCopy() const { return *this; }
};

// One failed rule: the path of the offending key and a fixed description.
struct Violation {
  std::string field;
  std::string description;
  bool operator==(const Violation&) const = default;
};

Expected<MachineConfig> Load(std::string_view data);

// `config` may be null ("machine configuration is nil").
Expected<std::string> Marshal(const MachineConfig* config);

}  // namespace nimb::machineconfig

#endif  // NIMB_MACHINECONFIG_CONFIG_H_
