#include "src/machineconfig/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/base/text.h"
#include "src/base/yaml_reader.h"
#include "src/testing/yaml_texts.h"

namespace nimb::machineconfig {
namespace {

constexpr std::string_view kDocument = R"(apiVersion: config.nimb.dev/v1alpha1
kind: MachineConfig
metadata:
    name: node-a
    cluster: alpha
machine:
    hostname: node-a
    network:
        interfaces:
            - name: eth0
              dhcp: true
            - name: eth1
              dhcp: false
              addresses:
                - 10.0.0.2/24
              gateway: 10.0.0.1
              dnsServers:
                - 1.1.1.1
                - 9.9.9.9
security:
    api:
        issuingCA:
            certificate: |
                -----BEGIN CERTIFICATE-----
                MIIB
                -----END CERTIFICATE-----
            privateKey: |
                -----BEGIN EC PRIVATE KEY-----
                MHcC
                -----END EC PRIVATE KEY-----
        acceptedCAs:
            - certificate: |
                -----BEGIN CERTIFICATE-----
                MIIC
                -----END CERTIFICATE-----
        clusterToken: token-1
        enrollmentEndpoints:
            - https://enroll.example.com/v1
k3s:
    enabled: true
    version: v1.33.3+k3s1
    installMode: airgap
    role: server
    token: k3s-secret
    extraArgs:
        - --disable=traefik
)";

NetworkInterface Interface(std::string name, bool dhcp) {
  NetworkInterface interface;
  interface.name = std::move(name);
  interface.dhcp = dhcp;
  return interface;
}

MachineConfig DocumentRecord() {
  MachineConfig c;
  c.api_version = "config.nimb.dev/v1alpha1";
  c.kind = "MachineConfig";
  c.metadata = {"node-a", "alpha"};
  c.machine.hostname = "node-a";
  NetworkInterface eth1 = Interface("eth1", false);
  eth1.addresses = {"10.0.0.2/24"};
  eth1.gateway = "10.0.0.1";
  eth1.dns_servers = {"1.1.1.1", "9.9.9.9"};
  c.machine.network.interfaces = {Interface("eth0", true), eth1};
  c.security.api.issuing_ca = {
      "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
      "-----BEGIN EC PRIVATE KEY-----\nMHcC\n-----END EC PRIVATE KEY-----\n"};
  c.security.api.accepted_cas = {
      {"-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n"}};
  c.security.api.cluster_token = "token-1";
  c.security.api.enrollment_endpoints = {"https://enroll.example.com/v1"};
  c.k3s.enabled = true;
  c.k3s.version = "v1.33.3+k3s1";
  c.k3s.install_mode.value = "airgap";
  c.k3s.role.value = "server";
  c.k3s.token = "k3s-secret";
  c.k3s.extra_args = {"--disable=traefik"};
  return c;
}

TEST(LoadTest, LoadsEveryField) {
  Expected<MachineConfig> config = Load(kDocument);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(*config, DocumentRecord());
}

TEST(LoadTest, EmptyAndNullDocumentsAreEmptyRecords) {
  for (std::string_view input : {"---\n", "~", "null\n", "{}", "--- # just a marker\n"}) {
    Expected<MachineConfig> config = Load(input);
    ASSERT_TRUE(config) << Quote(input) << ": " << config.error().message();
    EXPECT_EQ(*config, MachineConfig{});
  }
}

TEST(LoadTest, AbsentValuesAreEmpty) {
  Expected<MachineConfig> config =
      Load("machine:\n  network:\n    interfaces:\n      - name: eth0\nk3s:\n  version: v1\n");
  ASSERT_TRUE(config) << config.error().message();
  ASSERT_EQ(config->machine.network.interfaces.size(), 1u);
  EXPECT_TRUE(config->machine.network.interfaces[0].addresses.empty());
  EXPECT_FALSE(config->machine.network.interfaces[0].dhcp);
  EXPECT_FALSE(config->k3s.enabled);
}

TEST(LoadTest, DocumentMarkersAroundOneDocumentAreAccepted) {
  for (std::string prefix : {"---\n", "--- \n", "# comment\n---\n"}) {
    for (std::string suffix : {"", "...\n", "# trailing comment\n"}) {
      Expected<MachineConfig> config = Load(prefix + std::string(kDocument) + suffix);
      ASSERT_TRUE(config) << Quote(prefix + suffix) << ": " << config.error().message();
      EXPECT_EQ(*config, DocumentRecord());
    }
  }
}

TEST(LoadTest, SizeIsCheckedBeforeParsing) {
  EXPECT_EQ(Load("").error().message(), "machine configuration is empty");

  // Not even YAML: an oversized input must fail on its size alone.
  std::string oversized(kMaxMachineConfigSize + 1, '[');
  EXPECT_EQ(Load(oversized).error().message(), "machine configuration exceeds 4194304 bytes");

  std::string largest = "kind: MachineConfig\n#";
  largest.resize(kMaxMachineConfigSize, 'x');
  Expected<MachineConfig> config = Load(largest);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->kind, "MachineConfig");
  largest += '\n';
  EXPECT_EQ(Load(largest).error().message(), "machine configuration exceeds 4194304 bytes");
}

TEST(LoadTest, Errors) {
  struct Case {
    std::string input;
    std::string error;  // the exact message, or its start when it ends with "..."
  };
  const std::string doc(kDocument);
  for (const Case& c : std::vector<Case>{
           {"\n", "decode machine configuration: EOF"},
           {"   ", "decode machine configuration: EOF"},
           {"# nothing but a comment\n", "decode machine configuration: EOF"},
           {"machine:\n    networks: {}\n",
            "decode machine configuration: yaml: line 2, column 5: field networks not found in "
            "type Machine"},
           {"metadata:\n    name: a\n    labels: {}\n",
            "decode machine configuration: yaml: line 3, column 5: field labels not found in "
            "type Metadata"},
           {"Kind: MachineConfig\n",
            "decode machine configuration: yaml: line 1, column 1: field Kind not found in type "
            "MachineConfig"},
           {"machine:\n    network:\n        interfaces:\n            - name: eth0\n"
            "              dhcp: maybe\n",
            "decode machine configuration: yaml: line 5, column 21: cannot decode text into a "
            "boolean (want true or false)"},
           {"k3s:\n    enabled: \"true\"\n",
            "decode machine configuration: yaml: line 2, column 14: cannot decode text into a "
            "boolean (want true or false)"},
           {"metadata:\n    name: a\n    name: b\n",
            "decode machine configuration: yaml: line 3, column 5: mapping key \"name\" already "
            "defined at line 2, column 5"},
           {"metadata: node-a\n",
            "decode machine configuration: yaml: line 1, column 11: cannot decode text into type "
            "Metadata"},
           {"machine:\n    hostname: [a]\n",
            "decode machine configuration: yaml: line 2, column 15: cannot decode a list into "
            "text"},
           {"machine:\n    network:\n        interfaces:\n            name: eth0\n",
            "decode machine configuration: yaml: line 4, column 13: cannot decode a mapping into "
            "a list of NetworkInterface"},
           {"k3s:\n    extraArgs: --disable=traefik\n",
            "decode machine configuration: yaml: line 2, column 16: cannot decode text into a "
            "list of text"},
           {"- a\n",
            "decode machine configuration: yaml: line 1, column 1: cannot decode a list "
            "into type MachineConfig"},
           {"kind: 'a\n", "decode machine configuration: yaml: line 2, column 1: ..."},
           {"kind: a\n\tb: c\n", "decode machine configuration: yaml: ..."},
           {doc + "---\nkind: MachineConfig\n",
            "machine configuration contains multiple YAML documents"},
           {doc + "---\n", "machine configuration contains multiple YAML documents"},
           {"{}\n--- x\n", "machine configuration contains multiple YAML documents"},
           {doc + "---\nkind: [\n", "decode trailing machine configuration: yaml: ..."},
           {"kind: x\n---\na: 1\na: 2\n",
            "decode trailing machine configuration: yaml: line 4, column 1: mapping key \"a\" "
            "already defined at line 3, column 1"},
           {doc + "]\n", "decode machine configuration: yaml: ..."},
       }) {
    Expected<MachineConfig> config = Load(c.input);
    ASSERT_FALSE(config) << c.input;
    const std::string& got = config.error().message();
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.error.substr(0, c.error.size() - 3))) << got;
    } else {
      EXPECT_EQ(got, c.error) << c.input;
    }
  }
}

TEST(LoadTest, EndOfInputStaysRecognisable) {
  Expected<MachineConfig> config = Load("\n");
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().Is(yaml::EndOfInput()));
}

TEST(MarshalTest, NilIsAnError) {
  EXPECT_EQ(Marshal(nullptr).error().message(), "machine configuration is nil");
}

TEST(MarshalTest, WritesTheFixedLayout) {
  MachineConfig config = DocumentRecord();
  Expected<std::string> out = Marshal(&config);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, kDocument);
}

TEST(MarshalTest, KeepsRequiredKeysAndOmitsEmptyOptionalOnes) {
  MachineConfig config;
  config.machine.network.interfaces = {Interface("eth0", true)};
  Expected<std::string> out = Marshal(&config);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, R"(apiVersion: ""
kind: ""
metadata:
    name: ""
    cluster: ""
machine:
    hostname: ""
    network:
        interfaces:
            - name: eth0
              dhcp: true
security:
    api:
        issuingCA:
            certificate: ""
            privateKey: ""
        acceptedCAs: []
        clusterToken: ""
k3s:
    enabled: false
)");
  config.machine.network.interfaces.clear();
  out = Marshal(&config);
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("        interfaces: []\n"), std::string::npos) << *out;
}

TEST(MarshalTest, TextsThatAreNotUtf8CannotBeWritten) {
  MachineConfig config;
  config.k3s.token = "\xc3\x28";
  Expected<std::string> out = Marshal(&config);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "encode machine configuration: yaml: text under key \"token\" is not valid UTF-8");
}

// A record with `text` in every text field and in every list.
MachineConfig FilledWith(const std::string& text) {
  MachineConfig c;
  c.api_version = c.kind = text;
  c.metadata = {text, text};
  c.machine.hostname = text;
  NetworkInterface full = Interface(text, true);
  full.addresses = {text};
  full.gateway = text;
  full.dns_servers = {text};
  NetworkInterface partial = Interface(text, false);
  partial.addresses = {text, text};
  c.machine.network.interfaces = {full, partial};
  c.security.api.issuing_ca = {text, text};
  c.security.api.accepted_cas = {{text}, {text}};
  c.security.api.cluster_token = text;
  c.security.api.enrollment_endpoints = {text};
  c.k3s = {.enabled = true,
           .version = text,
           .install_mode = {text},
           .role = {text},
           .server_url = text,
           .token = text,
           .extra_args = {text, "--x", text}};
  return c;
}

void ExpectRoundTrip(const MachineConfig& config) {
  Expected<std::string> out = Marshal(&config);
  ASSERT_TRUE(out) << out.error().message();
  Expected<MachineConfig> back = Load(*out);
  ASSERT_TRUE(back) << back.error().message() << "\n" << *out;
  EXPECT_EQ(*back, config) << *out;
}

TEST(RoundTripTest, TrickyTextsInEveryField) {
  for (const std::string& text : testing::TrickyTexts()) {
    SCOPED_TRACE(Quote(text));
    ExpectRoundTrip(FilledWith(text));
  }
}

TEST(RoundTripTest, RandomTextsInEveryField) {
  for (const std::string& text : testing::RandomTexts(500, 7)) {
    SCOPED_TRACE(Quote(text));
    ExpectRoundTrip(FilledWith(text));
  }
}

TEST(RoundTripTest, DocumentRecord) { ExpectRoundTrip(DocumentRecord()); }

TEST(DeepCopyTest, CopiesAreIndependent) {
  MachineConfig source = DocumentRecord();
  MachineConfig copy = source.DeepCopy();
  EXPECT_EQ(copy, source);
  copy.machine.network.interfaces[0].addresses.push_back("10.0.0.9/24");
  copy.security.api.accepted_cas.clear();
  copy.k3s.extra_args.push_back("--y");
  EXPECT_EQ(source, DocumentRecord());
  source.security.api.enrollment_endpoints.clear();
  EXPECT_EQ(copy.security.api.enrollment_endpoints.size(), 1u);
}

}  // namespace
}  // namespace nimb::machineconfig
