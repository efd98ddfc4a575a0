#include "src/machineconfig/config.h"

#include <array>

#include "absl/strings/str_format.h"
#include "src/base/yaml_reader.h"
#include "src/base/yaml_writer.h"

namespace nimb::machineconfig {
namespace {

using yaml::DecodeBool;
using yaml::Decoder;
using yaml::DecodeRecord;
using yaml::DecodeText;
using yaml::DecodeTextList;
using yaml::Field;

constexpr std::array<Field<Metadata>, 2> kMetadataFields{{
    {"name", [](Decoder& d, Metadata& m) { return DecodeText(d, m.name); }},
    {"cluster", [](Decoder& d, Metadata& m) { return DecodeText(d, m.cluster); }},
}};

constexpr std::array<Field<NetworkInterface>, 5> kInterfaceFields{{
    {"name", [](Decoder& d, NetworkInterface& i) { return DecodeText(d, i.name); }},
    {"dhcp", [](Decoder& d, NetworkInterface& i) { return DecodeBool(d, i.dhcp); }},
    {"addresses", [](Decoder& d, NetworkInterface& i) { return DecodeTextList(d, i.addresses); }},
    {"gateway", [](Decoder& d, NetworkInterface& i) { return DecodeText(d, i.gateway); }},
    {"dnsServers",
     [](Decoder& d, NetworkInterface& i) { return DecodeTextList(d, i.dns_servers); }},
}};

Error DecodeInterface(Decoder& d, NetworkInterface& out) {
  return DecodeRecord(d, "NetworkInterface", kInterfaceFields, out);
}

constexpr std::array<Field<Network>, 1> kNetworkFields{{
    {"interfaces",
     [](Decoder& d, Network& net) {
       return yaml::DecodeList<NetworkInterface>(d, "NetworkInterface", DecodeInterface,
                                                 net.interfaces);
     }},
}};

constexpr std::array<Field<Machine>, 2> kMachineFields{{
    {"hostname", [](Decoder& d, Machine& m) { return DecodeText(d, m.hostname); }},
    {"network",
     [](Decoder& d, Machine& m) { return DecodeRecord(d, "Network", kNetworkFields, m.network); }},
}};

constexpr std::array<Field<IssuingCA>, 2> kIssuingCAFields{{
    {"certificate", [](Decoder& d, IssuingCA& ca) { return DecodeText(d, ca.certificate); }},
    {"privateKey", [](Decoder& d, IssuingCA& ca) { return DecodeText(d, ca.private_key); }},
}};

constexpr std::array<Field<AcceptedCA>, 1> kAcceptedCAFields{{
    {"certificate", [](Decoder& d, AcceptedCA& ca) { return DecodeText(d, ca.certificate); }},
}};

Error DecodeAcceptedCA(Decoder& d, AcceptedCA& out) {
  return DecodeRecord(d, "AcceptedCA", kAcceptedCAFields, out);
}

constexpr std::array<Field<APISecurity>, 4> kAPISecurityFields{{
    {"issuingCA",
     [](Decoder& d, APISecurity& api) {
       return DecodeRecord(d, "IssuingCA", kIssuingCAFields, api.issuing_ca);
     }},
    {"acceptedCAs",
     [](Decoder& d, APISecurity& api) {
       return yaml::DecodeList<AcceptedCA>(d, "AcceptedCA", DecodeAcceptedCA, api.accepted_cas);
     }},
    {"clusterToken", [](Decoder& d, APISecurity& api) { return DecodeText(d, api.cluster_token); }},
    {"enrollmentEndpoints",
     [](Decoder& d, APISecurity& api) { return DecodeTextList(d, api.enrollment_endpoints); }},
}};

constexpr std::array<Field<Security>, 1> kSecurityFields{{
    {"api", [](Decoder& d,
               Security& s) { return DecodeRecord(d, "APISecurity", kAPISecurityFields, s.api); }},
}};

constexpr std::array<Field<K3s>, 7> kK3sFields{{
    {"enabled", [](Decoder& d, K3s& k) { return DecodeBool(d, k.enabled); }},
    {"version", [](Decoder& d, K3s& k) { return DecodeText(d, k.version); }},
    {"installMode", [](Decoder& d, K3s& k) { return DecodeText(d, k.install_mode.value); }},
    {"role", [](Decoder& d, K3s& k) { return DecodeText(d, k.role.value); }},
    {"serverURL", [](Decoder& d, K3s& k) { return DecodeText(d, k.server_url); }},
    {"token", [](Decoder& d, K3s& k) { return DecodeText(d, k.token); }},
    {"extraArgs", [](Decoder& d, K3s& k) { return DecodeTextList(d, k.extra_args); }},
}};

constexpr std::array<Field<MachineConfig>, 6> kMachineConfigFields{{
    {"apiVersion", [](Decoder& d, MachineConfig& c) { return DecodeText(d, c.api_version); }},
    {"kind", [](Decoder& d, MachineConfig& c) { return DecodeText(d, c.kind); }},
    {"metadata",
     [](Decoder& d, MachineConfig& c) {
       return DecodeRecord(d, "Metadata", kMetadataFields, c.metadata);
     }},
    {"machine",
     [](Decoder& d, MachineConfig& c) {
       return DecodeRecord(d, "Machine", kMachineFields, c.machine);
     }},
    {"security",
     [](Decoder& d, MachineConfig& c) {
       return DecodeRecord(d, "Security", kSecurityFields, c.security);
     }},
    {"k3s", [](Decoder& d, MachineConfig& c) { return DecodeRecord(d, "K3s", kK3sFields, c.k3s); }},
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
  Decoder decoder(data);
  MachineConfig config;
  Error err = decoder.NextDocument();
  if (!err) err = DecodeRecord(decoder, "MachineConfig", kMachineConfigFields, config);
  if (!err) err = decoder.EndDocument();
  if (err) return Unexpected(Error::Wrap("decode machine configuration", err));

  err = decoder.NextDocument();
  if (err.Is(yaml::EndOfInput())) return config;
  if (!err) err = decoder.Skip(/*check_keys=*/true);
  if (!err) err = decoder.EndDocument();
  if (err) return Unexpected(Error::Wrap("decode trailing machine configuration", err));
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
