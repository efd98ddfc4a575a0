#include "src/machineconfig/config.h"

#include <array>

#include "absl/strings/str_format.h"
#include "src/base/yaml_reader.h"
#include "src/base/yaml_writer.h"

namespace nimb::machineconfig {
namespace {

using yaml::DecodeBool;
using yaml::DecodeRecord;
using yaml::DecodeText;
using yaml::DecodeTextList;
using yaml::Field;
using yaml::Node;

constexpr std::array<Field<Metadata>, 2> kMetadataFields{{
    {"name", [](Node& n, Metadata& m) { return DecodeText(n, m.name); }},
    {"cluster", [](Node& n, Metadata& m) { return DecodeText(n, m.cluster); }},
}};

constexpr std::array<Field<NetworkInterface>, 5> kInterfaceFields{{
    {"name", [](Node& n, NetworkInterface& i) { return DecodeText(n, i.name); }},
    {"dhcp", [](Node& n, NetworkInterface& i) { return DecodeBool(n, i.dhcp); }},
    {"addresses", [](Node& n, NetworkInterface& i) { return DecodeTextList(n, i.addresses); }},
    {"gateway", [](Node& n, NetworkInterface& i) { return DecodeText(n, i.gateway); }},
    {"dnsServers", [](Node& n, NetworkInterface& i) { return DecodeTextList(n, i.dns_servers); }},
}};

Error DecodeInterface(Node& node, NetworkInterface& out) {
  return DecodeRecord<NetworkInterface>(node, "NetworkInterface", kInterfaceFields, out);
}

constexpr std::array<Field<Network>, 1> kNetworkFields{{
    {"interfaces",
     [](Node& n, Network& net) {
       return yaml::DecodeList<NetworkInterface>(n, "NetworkInterface", DecodeInterface,
                                                 net.interfaces);
     }},
}};

constexpr std::array<Field<Machine>, 2> kMachineFields{{
    {"hostname", [](Node& n, Machine& m) { return DecodeText(n, m.hostname); }},
    {"network",
     [](Node& n, Machine& m) {
       return DecodeRecord<Network>(n, "Network", kNetworkFields, m.network);
     }},
}};

constexpr std::array<Field<IssuingCA>, 2> kIssuingCAFields{{
    {"certificate", [](Node& n, IssuingCA& ca) { return DecodeText(n, ca.certificate); }},
    {"privateKey", [](Node& n, IssuingCA& ca) { return DecodeText(n, ca.private_key); }},
}};

constexpr std::array<Field<AcceptedCA>, 1> kAcceptedCAFields{{
    {"certificate", [](Node& n, AcceptedCA& ca) { return DecodeText(n, ca.certificate); }},
}};

Error DecodeAcceptedCA(Node& node, AcceptedCA& out) {
  return DecodeRecord<AcceptedCA>(node, "AcceptedCA", kAcceptedCAFields, out);
}

constexpr std::array<Field<APISecurity>, 4> kAPISecurityFields{{
    {"issuingCA",
     [](Node& n, APISecurity& api) {
       return DecodeRecord<IssuingCA>(n, "IssuingCA", kIssuingCAFields, api.issuing_ca);
     }},
    {"acceptedCAs",
     [](Node& n, APISecurity& api) {
       return yaml::DecodeList<AcceptedCA>(n, "AcceptedCA", DecodeAcceptedCA, api.accepted_cas);
     }},
    {"clusterToken", [](Node& n, APISecurity& api) { return DecodeText(n, api.cluster_token); }},
    {"enrollmentEndpoints",
     [](Node& n, APISecurity& api) { return DecodeTextList(n, api.enrollment_endpoints); }},
}};

constexpr std::array<Field<Security>, 1> kSecurityFields{{
    {"api",
     [](Node& n, Security& s) {
       return DecodeRecord<APISecurity>(n, "APISecurity", kAPISecurityFields, s.api);
     }},
}};

constexpr std::array<Field<K3s>, 7> kK3sFields{{
    {"enabled", [](Node& n, K3s& k) { return DecodeBool(n, k.enabled); }},
    {"version", [](Node& n, K3s& k) { return DecodeText(n, k.version); }},
    {"installMode", [](Node& n, K3s& k) { return DecodeText(n, k.install_mode.value); }},
    {"role", [](Node& n, K3s& k) { return DecodeText(n, k.role.value); }},
    {"serverURL", [](Node& n, K3s& k) { return DecodeText(n, k.server_url); }},
    {"token", [](Node& n, K3s& k) { return DecodeText(n, k.token); }},
    {"extraArgs", [](Node& n, K3s& k) { return DecodeTextList(n, k.extra_args); }},
}};

constexpr std::array<Field<MachineConfig>, 6> kMachineConfigFields{{
    {"apiVersion", [](Node& n, MachineConfig& c) { return DecodeText(n, c.api_version); }},
    {"kind", [](Node& n, MachineConfig& c) { return DecodeText(n, c.kind); }},
    {"metadata",
     [](Node& n, MachineConfig& c) {
       return DecodeRecord<Metadata>(n, "Metadata", kMetadataFields, c.metadata);
     }},
    {"machine",
     [](Node& n, MachineConfig& c) {
       return DecodeRecord<Machine>(n, "Machine", kMachineFields, c.machine);
     }},
    {"security",
     [](Node& n, MachineConfig& c) {
       return DecodeRecord<Security>(n, "Security", kSecurityFields, c.security);
     }},
    {"k3s",
     [](Node& n, MachineConfig& c) { return DecodeRecord<K3s>(n, "K3s", kK3sFields, c.k3s); }},
}};

void WriteInterface(yaml::Writer& w, const NetworkInterface& interface) {
  w.Text("name", interface.name);
  w.Bool("dhcp", interface.dhcp);
  if (!interface.addresses.empty()) w.TextList("addresses", interface.addresses);
  if (!interface.gateway.empty()) w.Text("gateway", interface.gateway);
  if (!interface.dns_servers.empty()) w.TextList("dnsServers", interface.dns_servers);
}

void WriteMachine(yaml::Writer& w, const Machine& machine) {
  w.BeginMapping("machine");
  w.Text("hostname", machine.hostname);
  w.BeginMapping("network");
  w.BeginList("interfaces");
  for (const NetworkInterface& interface : machine.network.interfaces) {
    w.BeginItem();
    WriteInterface(w, interface);
    w.EndItem();
  }
  w.EndList();
  w.EndMapping();
  w.EndMapping();
}

void WriteSecurity(yaml::Writer& w, const Security& security) {
  const APISecurity& api = security.api;
  w.BeginMapping("security");
  w.BeginMapping("api");
  w.BeginMapping("issuingCA");
  w.Text("certificate", api.issuing_ca.certificate);
  w.Text("privateKey", api.issuing_ca.private_key);
  w.EndMapping();
  w.BeginList("acceptedCAs");
  for (const AcceptedCA& ca : api.accepted_cas) {
    w.BeginItem();
    w.Text("certificate", ca.certificate);
    w.EndItem();
  }
  w.EndList();
  w.Text("clusterToken", api.cluster_token);
  if (!api.enrollment_endpoints.empty()) {
    w.TextList("enrollmentEndpoints", api.enrollment_endpoints);
  }
  w.EndMapping();
  w.EndMapping();
}

void WriteK3s(yaml::Writer& w, const K3s& k3s) {
  w.BeginMapping("k3s");
  w.Bool("enabled", k3s.enabled);
  auto optional_text = [&w](std::string_view key, const std::string& text) {
    if (!text.empty()) w.Text(key, text);
  };
  optional_text("version", k3s.version);
  optional_text("installMode", k3s.install_mode.value);
  optional_text("role", k3s.role.value);
  optional_text("serverURL", k3s.server_url);
  optional_text("token", k3s.token);
  if (!k3s.extra_args.empty()) w.TextList("extraArgs", k3s.extra_args);
  w.EndMapping();
}

}  // namespace

Expected<MachineConfig> Load(std::string_view data) {
  if (data.empty()) return Unexpected(Error::New("machine configuration is empty"));
  if (data.size() > kMaxMachineConfigSize) {
    return Unexpected(Error::New(
        absl::StrFormat("machine configuration exceeds %d bytes", kMaxMachineConfigSize)));
  }
  yaml::DocumentReader reader(data);
  Expected<Node> document = reader.Next();
  if (!document) return Unexpected(Error::Wrap("decode machine configuration", document.error()));
  MachineConfig config;
  if (Error err =
          DecodeRecord<MachineConfig>(*document, "MachineConfig", kMachineConfigFields, config)) {
    return Unexpected(Error::Wrap("decode machine configuration", err));
  }
  Expected<Node> trailing = reader.Next();
  if (!trailing) {
    if (trailing.error().Is(yaml::EndOfInput())) return config;
    return Unexpected(Error::Wrap("decode trailing machine configuration", trailing.error()));
  }
  if (Error err = yaml::CheckDocument(*trailing)) {
    return Unexpected(Error::Wrap("decode trailing machine configuration", err));
  }
  return Unexpected(Error::New("machine configuration contains multiple YAML documents"));
}

Expected<std::string> Marshal(const MachineConfig* config) {
  if (config == nullptr) return Unexpected(Error::New("machine configuration is nil"));
  yaml::Writer w;
  w.Text("apiVersion", config->api_version);
  w.Text("kind", config->kind);
  w.BeginMapping("metadata");
  w.Text("name", config->metadata.name);
  w.Text("cluster", config->metadata.cluster);
  w.EndMapping();
  WriteMachine(w, config->machine);
  WriteSecurity(w, config->security);
  WriteK3s(w, config->k3s);
  Expected<std::string> out = w.Finish();
  if (!out) return Unexpected(Error::Wrap("encode machine configuration", out.error()));
  return out;
}

}  // namespace nimb::machineconfig
