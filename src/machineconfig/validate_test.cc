/*
 * Pins down which violations a machine configuration yields and in what order, by building records
 * and certificates in memory and comparing the returned list with a written-out one. The record
 * tests start from an accepted configuration or an empty one, change some settings and state the
 * full outcome, so an extra violation fails as surely as a missing one. Tables of text and verdict
 * drive the string rules, while the certificate and key pair checks are called directly with
 * freshly signed material. The costly CA material is built once on first use and then only read;
 * records are built anew for each test, so changes do not leak from one to another.
 */
#include "src/machineconfig/validate.h"

#include <functional>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/pki/certificates.h"
#include "src/testing/keys.h"

namespace nimb::machineconfig {

// Printed by gtest when a comparison fails.
void PrintTo(const Violation& v, std::ostream* os) {
  *os << "{" << v.field << ": " << v.description << "}";
}

namespace {

using pki::testing::CATemplate;
using pki::testing::CertificatePem;
using pki::testing::GenerateKey;
using pki::testing::KeyType;
using pki::testing::MakeCertificate;
using pki::testing::Pkcs8KeyPem;
using pki::testing::TraditionalKeyPem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using validate_internal::ForbiddenSingleNodeK3sArgument;
using validate_internal::ValidAbsoluteHTTPSURL;
using validate_internal::ValidateCACertificate;
using validate_internal::ValidateCAKeyPair;
using validate_internal::ValidDNSName;
using validate_internal::ValidInterfaceName;
using validate_internal::ValidIPv4Address;
using validate_internal::ValidIPv4Prefix;
using validate_internal::ValidK3sVersion;

// Builds an expected violation. The braces fill the result by position, so the field path must
// stay the first member and the description the second.
Violation V(std::string field, std::string description) {
  return {std::move(field), std::move(description)};
}

// Certificates are second-granular, so exact-bound tests need a whole second.
absl::Time WholeSecondNow() { return absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now())); }

// Key material shared by all tests: generating RSA keys is slow.
struct Material {
  // Issuing CA of the valid record, and also its first accepted CA.
  pki::CertificateAuthority ca;
  // Second accepted CA. Its private key also serves as a well-formed key that belongs to a
  // different certificate.
  pki::CertificateAuthority other_ca;
  std::string non_ca_cert;  // a leaf with the CA's key pair's own key
  // Matches non_ca_cert, so swapping in both breaks the CA rule without also breaking the key pair
  // rule.
  std::string non_ca_key;
};

// Builds the material on the first call; initialisation of a function-local static runs once even
// with several threads. The object is never deleted, so no destructor runs at exit while something
// may still refer to it. The validity periods are counted from that first call, not from the start
// of each test.
const Material& TestMaterial() {
  static const Material* const material = [] {
    auto* m = new Material;
    m->ca = pki::GenerateIssuingCA("cluster-1 API CA", absl::Now()).value();
    m->other_ca = pki::GenerateIssuingCA("other API CA", absl::Now()).value();
    // This one key both signs the leaf and is exported below, which is what makes certificate and
    // key a matching pair.
    pki::EvpPkeyPtr key = GenerateKey(KeyType::kP256);
    pki::CertificateTemplate tmpl = CATemplate(absl::Now());
    // Must be set before the certificate is made, since the flag is part of what gets signed. The
    // rest of the template stays that of a CA, so CA status is the one thing wrong with it.
    tmpl.is_ca = false;
    m->non_ca_cert = CertificatePem(MakeCertificate(tmpl, key.get()).get());
    m->non_ca_key = Pkcs8KeyPem(key.get());
    return m;
  }();
  return *material;
}

// The baseline that other tests break. It must yield no violation at all, because those tests list
// only what their own change causes. The result is a new value on each call, so a test may alter
// it freely; only the key material behind it is shared.
MachineConfig ValidConfig() {
  const Material& m = TestMaterial();
  MachineConfig config;
  config.api_version = std::string(kMachineConfigAPIVersion);
  config.kind = "MachineConfig";
  config.metadata = {.name = "node-1", .cluster = "cluster-1"};
  config.machine.hostname = "node-1.example";
  config.machine.network.interfaces.resize(2);
  // Both interface references point into the vector, so the resize has to come first: growing it
  // later could move the elements and leave the references dangling.
  NetworkInterface& eth0 = config.machine.network.interfaces[0];
  eth0.name = "eth0";
  eth0.addresses = {"10.0.0.5/24"};
  // The only gateway in the record. A test that gives eth1 a gateway must clear this one or expect
  // the "at most one default gateway" violation as well.
  eth0.gateway = "10.0.0.1";
  eth0.dns_servers = {"10.0.0.2", "1.1.1.1"};
  NetworkInterface& eth1 = config.machine.network.interfaces[1];
  eth1.name = "eth1";
  // With DHCP on, addresses and gateway have to be empty, so both are left at their defaults.
  eth1.dhcp = true;
  config.security.api.issuing_ca = {.certificate = m.ca.cert_pem, .private_key = m.ca.key_pem};
  // Two entries let a test break index 0 or 1 and check that the reported index follows, without
  // emptying the list.
  config.security.api.accepted_cas = {{m.ca.cert_pem}, {m.other_ca.cert_pem}};
  config.security.api.cluster_token = "token";
  config.security.api.enrollment_endpoints = {"https://enroll.example:8443/v1"};
  config.k3s.enabled = true;
  config.k3s.version = "v1.33.3+k3s1";
  config.k3s.install_mode.value = "airgap";
  config.k3s.role.value = "server";
  // "--server-ip" begins with the forbidden "--server" on purpose: the baseline fails if the
  // argument rule ever matches by prefix instead of by whole option name.
  config.k3s.extra_args = {"--disable=traefik", "--server-ip=10.0.0.5"};
  return config;
}

// Guards the baseline itself. If this fails, the failures of tests built on ValidConfig say little
// about their own rules, so look here first.
TEST(Validate, AcceptsAValidConfiguration) {
  const MachineConfig config = ValidConfig();
  EXPECT_THAT(Validate(&config), IsEmpty());
}

TEST(Validate, RequiresARecord) {
  EXPECT_THAT(Validate(nullptr), ElementsAre(V("", "machine configuration is required")));
}

// The list has no k3s entry, since a default record leaves k3s disabled, and an empty issuing CA
// gives two "is required" entries but no key pair mismatch. A new mandatory setting belongs in
// this list at the position where its rule runs.
TEST(Validate, ReportsTenViolationsForAnEmptyRecord) {
  const MachineConfig empty;
  EXPECT_THAT(Validate(&empty),
              ElementsAre(V("apiVersion", "must be " + std::string(kMachineConfigAPIVersion)),
                          V("kind", "must be MachineConfig"),
                          V("metadata.name", "must be a valid DNS name"),
                          V("metadata.cluster", "must be a valid DNS name"),
                          V("machine.hostname", "must be a valid DNS hostname"),
                          V("machine.network.interfaces", "must contain at least one interface"),
                          V("security.api.issuingCA.certificate", "is required"),
                          V("security.api.issuingCA.privateKey", "is required"),
                          V("security.api.acceptedCAs", "must contain at least one CA certificate"),
                          V("security.api.clusterToken", "is required")));
}

// One row of the rule table: a change to a valid record and the complete list of violations it
// must cause.
struct RuleCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only characters
  // gtest allows there, without spaces or dashes.
  std::string name;
  std::function<void(MachineConfig&)> change;
  // Compared including order and count. An empty list states that the change must be accepted.
  std::vector<Violation> expected;
};

class RuleTest : public ::testing::TestWithParam<RuleCase> {};

// Applies the change to a new valid record and compares whole vectors, so a change that sets off a
// second rule fails unless the row lists that violation too.
TEST_P(RuleTest, ReportsExactlyTheBrokenRule) {
  MachineConfig config = ValidConfig();
  GetParam().change(config);
  EXPECT_EQ(Validate(&config), GetParam().expected);
}

// Neither helper checks bounds, so both need a record that still has the two interfaces from
// ValidConfig. The references end with the next change to the size of the list.
NetworkInterface& Eth0(MachineConfig& c) { return c.machine.network.interfaces[0]; }
NetworkInterface& Eth1(MachineConfig& c) { return c.machine.network.interfaces[1]; }
// Reported paths name an interface by its zero-based position, not by its name: eth0 appears as
// index 0 because it comes first in the record.
constexpr char kEth0[] = "machine.network.interfaces[0]";
constexpr char kEth1[] = "machine.network.interfaces[1]";

// One operand has to become a std::string first, as two C strings cannot be joined with +.
// Field(kEth1, ".name") gives "machine.network.interfaces[1].name".
std::string Field(const char* prefix, const char* suffix) { return std::string(prefix) + suffix; }

// Rows follow the order of the rules. Several inputs are near misses: a trailing space in
// apiVersion and a lower-case kind show exact comparison without trimming, and "Airgap" shows that
// the install mode is case-sensitive. Where a change would also break a neighbouring rule, the row
// undoes that side effect so that one violation remains.
INSTANTIATE_TEST_SUITE_P(
    Table, RuleTest,
    ::testing::Values(
        RuleCase{"ApiVersion", [](MachineConfig& c) { c.api_version += " "; },
                 {V("apiVersion", "must be " + std::string(kMachineConfigAPIVersion))}},
        RuleCase{"Kind", [](MachineConfig& c) { c.kind = "machineconfig"; },
                 {V("kind", "must be MachineConfig")}},
        RuleCase{"MetadataName", [](MachineConfig& c) { c.metadata.name = "node_1"; },
                 {V("metadata.name", "must be a valid DNS name")}},
        RuleCase{"MetadataCluster", [](MachineConfig& c) { c.metadata.cluster = "-cluster"; },
                 {V("metadata.cluster", "must be a valid DNS name")}},
        RuleCase{"Hostname", [](MachineConfig& c) { c.machine.hostname = "node."; },
                 {V("machine.hostname", "must be a valid DNS hostname")}},
        RuleCase{"NoInterface", [](MachineConfig& c) { c.machine.network.interfaces.clear(); },
                 {V("machine.network.interfaces", "must contain at least one interface")}},
        RuleCase{"InterfaceName", [](MachineConfig& c) { Eth1(c).name = "eth 1"; },
                 {V(Field(kEth1, ".name"), "must be a valid Linux interface name")}},
        RuleCase{"InterfaceNameUnique", [](MachineConfig& c) { Eth1(c).name = "eth0"; },
                 {V(Field(kEth1, ".name"), "must be unique")}},
        RuleCase{"DhcpWithAddress",
                 [](MachineConfig& c) { Eth1(c).addresses = {"10.0.1.5/24"}; },
                 {V(Field(kEth1, ".addresses"), "must be empty when DHCP is enabled")}},
        RuleCase{"DhcpWithGateway",
                 [](MachineConfig& c) {
                   // Without this, eth0 and eth1 would both have a gateway and the count rule
                   // would add a second violation.
                   Eth0(c).gateway.clear();
                   Eth1(c).gateway = "10.0.1.1";
                 },
                 {V(Field(kEth1, ".gateway"), "must be empty when DHCP is enabled")}},
        RuleCase{"StaticWithoutAddress", [](MachineConfig& c) { Eth0(c).addresses.clear(); },
                 {V(Field(kEth0, ".addresses"),
                    "must contain exactly one static IPv4 prefix when DHCP is disabled")}},
        RuleCase{"AddressForm", [](MachineConfig& c) { Eth0(c).addresses = {"10.0.0.5"}; },
                 {V(Field(kEth0, ".addresses[0]"), "must be a valid IPv4 prefix")}},
        RuleCase{"GatewayForm", [](MachineConfig& c) { Eth0(c).gateway = "10.0.0.256"; },
                 {V(Field(kEth0, ".gateway"), "must be a valid IPv4 address")}},
        RuleCase{"DnsServerForm", [](MachineConfig& c) { Eth0(c).dns_servers[1] = "1.1.1"; },
                 {V(Field(kEth0, ".dnsServers[1]"), "must be a valid IPv4 address")}},
        RuleCase{"TwoGateways",
                 [](MachineConfig& c) {
                   Eth1(c).dhcp = false;
                   Eth1(c).addresses = {"10.0.1.5/24"};
                   Eth1(c).gateway = "10.0.1.1";
                 },
                 {V("machine.network.interfaces", "must define at most one default gateway")}},
        RuleCase{"IssuingCertificateBlank",
                 [](MachineConfig& c) { c.security.api.issuing_ca.certificate = " \n\t"; },
                 {V("security.api.issuingCA.certificate", "is required")}},
        RuleCase{"IssuingCertificateNotCA",
                 [](MachineConfig& c) {
                   // Certificate and key are replaced together. Changing the certificate alone
                   // would leave the old CA's key behind and add a mismatch violation.
                   c.security.api.issuing_ca = {TestMaterial().non_ca_cert,
                                                TestMaterial().non_ca_key};
                 },
                 {V("security.api.issuingCA.certificate", "must contain a CA certificate")}},
        RuleCase{"IssuingKeyBlank",
                 [](MachineConfig& c) { c.security.api.issuing_ca.private_key = "\n"; },
                 {V("security.api.issuingCA.privateKey", "is required")}},
        RuleCase{"IssuingKeyOfAnotherCA",
                 [](MachineConfig& c) {
                   // The key is well formed and able to sign, so the comparison with the
                   // certificate is the only step left that can refuse it.
                   c.security.api.issuing_ca.private_key = TestMaterial().other_ca.key_pem;
                 },
                 {V("security.api.issuingCA.privateKey",
                    "private key does not match CA certificate")}},
        RuleCase{"NoAcceptedCA", [](MachineConfig& c) { c.security.api.accepted_cas.clear(); },
                 {V("security.api.acceptedCAs", "must contain at least one CA certificate")}},
        RuleCase{"AcceptedCABlank",
                 [](MachineConfig& c) { c.security.api.accepted_cas[1].certificate = "  "; },
                 {V("security.api.acceptedCAs[1].certificate", "is required")}},
        RuleCase{"AcceptedCAInvalid",
                 [](MachineConfig& c) { c.security.api.accepted_cas[0].certificate = "ca"; },
                 {V("security.api.acceptedCAs[0].certificate",
                    "must contain exactly one PEM certificate")}},
        RuleCase{"ClusterTokenBlank", [](MachineConfig& c) { c.security.api.cluster_token = "   "; },
                 {V("security.api.clusterToken", "is required")}},
        RuleCase{"EnrollmentEndpoint",
                 [](MachineConfig& c) {
                   // Appended after the valid endpoint, so the expected index is 1. The URL has a
                   // host and differs from an accepted one only in its http scheme.
                   c.security.api.enrollment_endpoints.push_back("http://enroll.example");
                 },
                 {V("security.api.enrollmentEndpoints[1]", "must be an absolute HTTPS URL")}},
        RuleCase{"RoleAgent", [](MachineConfig& c) { c.k3s.role.value = "agent"; },
                 {V("k3s.role", "only the server role is supported in the MVP")}},
        RuleCase{"ServerURL", [](MachineConfig& c) { c.k3s.server_url = "https://x:6443"; },
                 {V("k3s.serverURL", "must be empty for a single-node server")}},
        RuleCase{"Version", [](MachineConfig& c) { c.k3s.version = "latest"; },
                 {V("k3s.version", "must be a pinned semantic version such as v1.33.3+k3s1")}},
        RuleCase{"InstallMode", [](MachineConfig& c) { c.k3s.install_mode.value = "Airgap"; },
                 {V("k3s.installMode", "must be airgap or online")}},
        RuleCase{"RoleEmpty", [](MachineConfig& c) { c.k3s.role.value.clear(); },
                 {V("k3s.role", "must be server")}},
        RuleCase{"ExtraArgEmptyOrNul",
                 [](MachineConfig& c) {
                   // The explicit length of 5 keeps the NUL and the "b" after it; built from the
                   // bare literal, the string would end at "--a". The empty and the NUL argument
                   // get one violation each, and the check still goes on to the third.
                   c.k3s.extra_args = {"", std::string("--a\0b", 5), "--cluster-init"};
                 },
                 {V("k3s.extraArgs[0]", "must be a non-empty argument without NUL bytes"),
                  V("k3s.extraArgs[1]", "must be a non-empty argument without NUL bytes"),
                  V("k3s.extraArgs[2]",
                    "must not enable join, cluster-init, or an external datastore in "
                    "single-node mode")}},
        RuleCase{"ExtraArgForbidden",
                 [](MachineConfig& c) { c.k3s.extra_args = {"--cluster-init=false"}; },
                 {V("k3s.extraArgs[0]",
                    "must not enable join, cluster-init, or an external datastore in "
                    "single-node mode")}},
        RuleCase{"DisabledK3sSkipsItsSettings",
                 [](MachineConfig& c) {
                   // Three settings that are refused when k3s is enabled pass once it is off. Role
                   // and server URL keep their valid values here, because those two rules also
                   // apply to a disabled k3s.
                   c.k3s.enabled = false;
                   c.k3s.version = "latest";
                   c.k3s.install_mode.value.clear();
                   c.k3s.extra_args = {""};
                 },
                 {}},
        RuleCase{"NoTokenRuleForK3s", [](MachineConfig& c) { c.k3s.token = ""; }, {}}),
    [](const auto& info) { return info.param.name; });

// DHCP does not switch off the format rules. The two presence violations come first, then the
// format of the same values, so the gateway field is listed twice.
TEST(Validate, ChecksEveryAspectOfADhcpInterfaceInOrder) {
  MachineConfig config = ValidConfig();
  Eth0(config).dhcp = true;
  Eth0(config).addresses = {"10.0.0.5"};
  Eth0(config).gateway = "gw";
  // Also shows that DNS servers are optional: the empty list adds nothing to the result.
  Eth0(config).dns_servers.clear();
  EXPECT_THAT(Validate(&config),
              ElementsAre(V(Field(kEth0, ".addresses"), "must be empty when DHCP is enabled"),
                          V(Field(kEth0, ".gateway"), "must be empty when DHCP is enabled"),
                          V(Field(kEth0, ".addresses[0]"), "must be a valid IPv4 prefix"),
                          V(Field(kEth0, ".gateway"), "must be a valid IPv4 address")));
}

TEST(Validate, FinishesOneInterfaceBeforeTheNextAndCountsGatewaysLast) {
  MachineConfig config = ValidConfig();
  // Refused for the leading zero in the last field, although its value would be in range.
  Eth0(config).dns_servers = {"1.1.1.01"};
  // Breaks two rules of eth1, as DHCP forbids a gateway and the text is no address. It still
  // counts as a gateway next to eth0's, so the count rule, which runs after all interfaces, looks
  // at filled fields and not at valid addresses.
  Eth1(config).gateway = "not-an-address";
  EXPECT_THAT(
      Validate(&config),
      ElementsAre(V(Field(kEth0, ".dnsServers[0]"), "must be a valid IPv4 address"),
                  V(Field(kEth1, ".gateway"), "must be empty when DHCP is enabled"),
                  V(Field(kEth1, ".gateway"), "must be a valid IPv4 address"),
                  V("machine.network.interfaces", "must define at most one default gateway")));
}

// Both prefixes are well formed, so the number of addresses is the only fault. It is reported once
// on the list, not once per extra element.
TEST(Validate, StaticInterfaceWithTwoAddressesIsOneViolation) {
  MachineConfig config = ValidConfig();
  Eth0(config).addresses = {"10.0.0.5/24", "10.0.0.6/24"};
  EXPECT_THAT(Validate(&config),
              ElementsAre(V(Field(kEth0, ".addresses"),
                            "must contain exactly one static IPv4 prefix when DHCP is disabled")));
}

// Uniqueness is judged among valid names only. If invalid names were remembered too, the second
// interface would also be reported with "must be unique".
TEST(Validate, InvalidDuplicateNamesAreNotReportedAsDuplicates) {
  MachineConfig config = ValidConfig();
  Eth0(config).name = "bad/name";
  Eth1(config).name = "bad/name";
  EXPECT_THAT(Validate(&config),
              ElementsAre(V(Field(kEth0, ".name"), "must be a valid Linux interface name"),
                          V(Field(kEth1, ".name"), "must be a valid Linux interface name")));
}

TEST(Validate, ReportsAnUnparsableIssuingCertificateTwice) {
  MachineConfig config = ValidConfig();
  // The PEM markers and the base64 are well formed, so the block is found and counted as one; it
  // fails only when its content is parsed as a certificate.
  config.security.api.issuing_ca.certificate =
      "-----BEGIN CERTIFICATE-----\nAAAA\n"
      "-----END CERTIFICATE-----\n";
  const std::vector<Violation> violations = Validate(&config);
  // Stops the test here when the count is wrong, since the indexing below would otherwise read
  // past the end of the vector.
  ASSERT_EQ(violations.size(), 2u);
  EXPECT_EQ(violations[0].field, "security.api.issuingCA.certificate");
  // Only the prefix is fixed, which leaves the parser's own wording after the colon free to
  // change.
  EXPECT_THAT(violations[0].description, StartsWith("parse certificate: "));
  // The key itself is fine, but without a parsed certificate there is nothing to compare it with,
  // so the key field gets this message instead of a mismatch.
  EXPECT_EQ(violations[1],
            V("security.api.issuingCA.privateKey", "cannot match invalid CA certificate"));
}

TEST(Validate, KeyPairCheckIgnoresTheCertificatesOwnProblems) {
  // An expired CA whose key matches: only the certificate is reported.
  pki::EvpPkeyPtr key = GenerateKey(KeyType::kP256);
  // Building the template for a moment 48 hours ago moves the whole validity period back, so that
  // it has ended by now.
  pki::CertificateTemplate tmpl = CATemplate(absl::Now() - absl::Hours(48));
  MachineConfig config = ValidConfig();
  config.security.api.issuing_ca = {CertificatePem(MakeCertificate(tmpl, key.get()).get()),
                                    Pkcs8KeyPem(key.get())};
  // A single entry proves that the key pair check uses the certificate for its public key and does
  // not judge its dates again.
  EXPECT_THAT(Validate(&config), ElementsAre(V("security.api.issuingCA.certificate",
                                               "CA certificate is not currently valid")));
}

TEST(Validate, SkipsTheKeyPairCheckWithoutCertificate) {
  MachineConfig config = ValidConfig();
  // The key text is deliberately unusable: if the pair check ran despite the blank certificate, a
  // second violation on privateKey would appear.
  config.security.api.issuing_ca = {"", "not a key"};
  EXPECT_THAT(Validate(&config),
              ElementsAre(V("security.api.issuingCA.certificate", "is required")));
}

TEST(Validate, TrimsCertificatesAndKeysBeforeChecking) {
  MachineConfig config = ValidConfig();
  // Whitespace is put on both sides because the internal checks expect trimmed text, which makes
  // trimming the duty of Validate.
  config.security.api.issuing_ca.certificate = "\n  " + TestMaterial().ca.cert_pem + "\n\n";
  config.security.api.issuing_ca.private_key = "\t" + TestMaterial().ca.key_pem + "\r\n";
  EXPECT_THAT(Validate(&config), IsEmpty());
}

TEST(Validate, DisabledK3sStillRefusesAgentRoleAndServerURL) {
  MachineConfig config = ValidConfig();
  // Resets the whole k3s section, enabled included, so only the two rules that ignore that switch
  // can report anything.
  config.k3s = K3s();
  config.k3s.role.value = "agent";
  config.k3s.server_url = "https://server:6443";
  EXPECT_THAT(Validate(&config),
              ElementsAre(V("k3s.role", "only the server role is supported in the MVP"),
                          V("k3s.serverURL", "must be empty for a single-node server")));
}

TEST(Validate, EnabledK3sReportsRoleAfterVersionAndInstallMode) {
  MachineConfig config = ValidConfig();
  // The reset leaves install mode and role empty. An empty role is an error only while k3s is
  // enabled; a disabled one accepts it, as the empty record shows.
  config.k3s = K3s();
  config.k3s.enabled = true;
  // Lacks the leading "v", which is enough for the version rule to refuse it.
  config.k3s.version = "1.33.3";
  EXPECT_THAT(
      Validate(&config),
      ElementsAre(V("k3s.version", "must be a pinned semantic version such as v1.33.3+k3s1"),
                  V("k3s.installMode", "must be airgap or online"),
                  V("k3s.role", "must be server")));
}

TEST(Validate, ReportsRuleGroupsInTableOrder) {
  MachineConfig config = ValidConfig();
  // The faults are planted in the reverse of the expected order, from k3s back to kind, so the
  // result can only come from the order of the rules.
  config.k3s.install_mode.value = "offline";
  config.security.api.cluster_token.clear();
  Eth0(config).gateway = "x";
  config.kind.clear();
  EXPECT_THAT(Validate(&config),
              ElementsAre(V("kind", "must be MachineConfig"),
                          V(Field(kEth0, ".gateway"), "must be a valid IPv4 address"),
                          V("security.api.clusterToken", "is required"),
                          V("k3s.installMode", "must be airgap or online")));
}

TEST(Validate, HandlesAMaximumSizeDocumentInOnePass) {
  // Several megabytes in single fields; a quadratic scan or a backtracking
  // regular expression would not finish (or overflow the stack) here.
  MachineConfig config = ValidConfig();
  // Four fields receive this text, a quarter of the limit each, so the record as a whole is about
  // as large as a document may be.
  const std::string big(kMaxMachineConfigSize / 4, 'a');
  // Still a valid version, as the part after the dash may be arbitrarily long. The pattern
  // therefore has to match it to the very end instead of giving up early.
  config.k3s.version = "v1.2.3-" + big;
  // The one field that must fail, because a DNS name may have at most 253 bytes.
  config.metadata.name = big;
  config.security.api.enrollment_endpoints = {"https://host/" + big};
  // Text before the first PEM block is ignored, so this entry stays valid, but the decoder has to
  // get through all of it to reach the certificate.
  config.security.api.accepted_cas[1].certificate = big + "\n" + TestMaterial().ca.cert_pem;
  EXPECT_THAT(Validate(&config), ElementsAre(V("metadata.name", "must be a valid DNS name")));
}

struct PredicateCase {
  std::string text;
  bool valid;
};

// Runs a predicate over a table. EXPECT rather than ASSERT lets the remaining rows run after a
// failure, and the failing text is printed in escaped form, so that spaces, newlines and non-ASCII
// bytes can be seen.
void ExpectPredicate(bool (*predicate)(std::string_view), const std::vector<PredicateCase>& cases) {
  for (const PredicateCase& c : cases) {
    EXPECT_EQ(predicate(c.text), c.valid) << ::testing::PrintToString(c.text);
  }
}

TEST(ValidDNSName, FollowsHostNameSyntax) {
  const std::string label63(63, 'a');
  // 4 * 63 + 1 = 253 bytes with the dots.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + label63.substr(0, 61);
  // Keeps the boundary cases honest: three labels of 63, three dots and a last label of 61 make
  // 189 + 3 + 61 = 253. Adding one "a" gives a last label of 62, which is still allowed, so only
  // the total of 254 can be the reason for refusal.
  ASSERT_EQ(name253.size(), 253u);
  // The non-ASCII name is split into two literals because a hex escape takes in as many hex digits
  // as follow, and "d" and "e" would be read as part of it. Labels made only of digits are
  // accepted, while an empty label at the start, middle or end is not.
  ExpectPredicate(ValidDNSName, {{"Node-1.example", true},
                                 {"a", true},
                                 {"123.456", true},
                                 {"UPPER", true},
                                 {label63, true},
                                 {name253, true},
                                 {name253 + "a", false},
                                 {label63 + "a", false},
                                 {"", false},
                                 {"node_1", false},
                                 {"-node", false},
                                 {"node-", false},
                                 {"node.", false},
                                 {".node", false},
                                 {"a..b", false},
                                 {"n\xc3\xb6"
                                  "de",
                                  false},
                                 {" node", false}});
}

TEST(ValidInterfaceName, AllowsLinuxNames) {
  // The third and fourth rows mark the length limit: 15 bytes pass and 16 do not, which matches
  // the size of a Linux interface name with its terminating NUL.
  ExpectPredicate(ValidInterfaceName, {{"eth0", true},
                                       {"br-lan_1.100", true},
                                       {"abcdefghijklmno", true},
                                       {"abcdefghijklmnop", false},
                                       {"", false},
                                       {"eth 0", false},
                                       {"bad/name", false},
                                       {"eth0:1", false},
                                       {"\xc3\xa9th0", false}});
}

TEST(ValidIPv4Prefix, RequiresCanonicalIPv4AndLength) {
  ExpectPredicate(ValidIPv4Prefix, {{"10.0.0.5/24", true},
                                    {"10.0.0.0/0", true},
                                    {"255.255.255.255/32", true},
                                    {"0.0.0.0/8", true},
                                    {"10.0.0.5", false},
                                    {"10.0.0.05/24", false},
                                    {"10.0.0.5/024", false},
                                    {"10.0.0.5/33", false},
                                    {"10.0.0.5/", false},
                                    {"10.0.0.5/+8", false},
                                    {"10.0.0/24", false},
                                    {"10.0.0.0.1/24", false},
                                    {"256.0.0.1/24", false},
                                    {" 10.0.0.5/24", false},
                                    {"10.0.0.5/24 ", false},
                                    {"fd00::1/64", false},
                                    {"::ffff:10.0.0.5/120", false},
                                    {"10.0.0.5%eth0/24", false}});
}

TEST(ValidIPv4Address, RequiresFourCanonicalFields) {
  // Fields are decimal only, so a hex field fails, and neither a missing field nor a trailing dot
  // is tolerated. 255 is the last value accepted in a field and 256 the first refused.
  ExpectPredicate(ValidIPv4Address, {{"10.0.0.1", true},
                                     {"0.0.0.0", true},
                                     {"255.255.255.255", true},
                                     {"10.0.0.256", false},
                                     {"10.0.0.01", false},
                                     {"10.0.0", false},
                                     {"10.0.0.1.", false},
                                     {"10..0.1", false},
                                     {"10.0.0.1/32", false},
                                     {"0x0a.0.0.1", false},
                                     {"::1", false},
                                     {"", false}});
}

TEST(ValidAbsoluteHTTPSURL, RequiresHttpsWithAHost) {
  ExpectPredicate(ValidAbsoluteHTTPSURL, {{"https://enroll.example:8443/v1/join", true},
                                          {"https://enroll.example", true},
                                          {"HTTPS://enroll.example/", true},
                                          {"https://10.0.0.1:443", true},
                                          {"https://[fd00::1]:443/x", true},
                                          {"https://user:pw@host/path?q=1#frag", true},
                                          {"https://host/a%20b", true},
                                          {"http://enroll.example", false},
                                          {"https:/enroll.example/path", false},
                                          {"https:enroll.example", false},
                                          {"https:///path", false},
                                          {"https://", false},
                                          {"https://user@/path", false},
                                          {"//enroll.example/path", false},
                                          {"enroll.example", false},
                                          {"https://host:port/", false},
                                          {"https://ho st/", false},
                                          {"https://host/%zz", false},
                                          {"https://host/\n", false},
                                          {" https://host/", false},
                                          {"https://[fd00::1/", false}});
}

TEST(ValidK3sVersion, MatchesPinnedSemanticVersions) {
  // Leading zeros are allowed in the numbers, unlike in addresses. One suffix may follow, started
  // by "-" or "+", but not both, and "+" needs text after it. The row ending in a newline makes
  // sure that the pattern covers the entire text.
  ExpectPredicate(ValidK3sVersion, {{"v1.33.3+k3s1", true},
                                    {"v1.33.3", true},
                                    {"v01.033.3-rc.1-x", true},
                                    {"v1.33.3-rc1", true},
                                    {"1.33.3", false},
                                    {"v1.33", false},
                                    {"latest", false},
                                    {"v1.33.3-rc1+k3s1", false},
                                    {"v1.33.3+", false},
                                    {"v1.33.3\n", false},
                                    {"V1.33.3", false}});
}

TEST(ForbiddenSingleNodeK3sArgument, ComparesTheOptionName) {
  // The name is the part before "=", and its value does not matter: "--cluster-init=false" is
  // refused just like the bare option. Comparison is exact, so a longer name, another letter case
  // or a leading space is not a match.
  ExpectPredicate(ForbiddenSingleNodeK3sArgument, {{"--server", true},
                                                   {"--server=https://x:6443", true},
                                                   {"--cluster-init", true},
                                                   {"--cluster-init=false", true},
                                                   {"--datastore-endpoint=etcd://x", true},
                                                   {"--server-ip", false},
                                                   {"-s", false},
                                                   {"--token=secret", false},
                                                   {"--Server", false},
                                                   {" --server", false}});
}

// The CA check at an exact moment, with certificates made around it.
class CACertificateTest : public ::testing::Test {
 protected:
  // Signs a new certificate with the fixture's key after applying `change` to a template that is
  // valid at now_. The change has to come before signing, so each variant is a properly signed
  // certificate that differs only in the altered setting.
  std::string CAPem(const std::function<void(pki::CertificateTemplate&)>& change) {
    pki::CertificateTemplate tmpl = CATemplate(now_);
    change(tmpl);
    return CertificatePem(MakeCertificate(tmpl, key_.get()).get());
  }

  // Returns the error's message, which is empty on success. The text is passed on without
  // trimming, so cases with surrounding text test the check itself.
  std::string Check(const std::string& pem) { return ValidateCACertificate(pem, now_).message(); }

  // One fixed moment serves both the template and the check. Reading the clock twice would let
  // time pass in between and make the exact bounds below unreliable.
  const absl::Time now_ = WholeSecondNow();
  // gtest creates a new fixture for each test, so this key is generated once per test; an elliptic
  // curve key keeps that cheap.
  pki::EvpPkeyPtr key_ = GenerateKey(KeyType::kP256);
};

TEST_F(CACertificateTest, ChecksCAStatusAndKeyUsage) {
  EXPECT_EQ(Check(CAPem([](auto&) {})), "");
  EXPECT_EQ(Check(CAPem([](auto& t) { t.is_ca = false; })), "must contain a CA certificate");
  EXPECT_EQ(Check(CAPem([](auto& t) { t.key_usage.clear(); })),
            "CA certificate must permit certificate signing");
  // Other usages do not stand in for certificate signing, not even CRL signing.
  EXPECT_EQ(Check(CAPem([](auto& t) {
              t.key_usage = {pki::KeyUsage::kDigitalSignature, pki::KeyUsage::kCrlSign};
            })),
            "CA certificate must permit certificate signing");
}

TEST_F(CACertificateTest, AllowsFiveMinutesOfClockSkewAndIncludesTheEnd) {
  const std::string kNotValid = "CA certificate is not currently valid";
  auto starting_in = [&](absl::Duration d) {
    // The inner lambda holds `d` by reference, which is fine because CAPem calls it before
    // returning and does not keep it.
    return Check(CAPem([&](auto& t) { t.not_before = now_ + d; }));
  };
  auto ending_in = [&](absl::Duration d) {
    return Check(CAPem([&](auto& t) { t.not_after = now_ + d; }));
  };
  // The tolerance applies to the start and includes its bound: a certificate starting 300 seconds
  // from now passes, one starting in 301 seconds does not.
  EXPECT_EQ(starting_in(absl::Minutes(4)), "");
  EXPECT_EQ(starting_in(absl::Minutes(5)), "");
  EXPECT_EQ(starting_in(absl::Minutes(5) + absl::Seconds(1)), kNotValid);
  EXPECT_EQ(starting_in(absl::Minutes(6)), kNotValid);
  // The end is inclusive but has no tolerance: expiring at this very second passes, one second ago
  // does not.
  EXPECT_EQ(ending_in(absl::ZeroDuration()), "");
  EXPECT_EQ(ending_in(absl::Seconds(-1)), kNotValid);
}

TEST_F(CACertificateTest, DecodesExactlyOnePemCertificate) {
  const std::string pem = CAPem([](auto&) {});
  const std::string kExactlyOne = "must contain exactly one PEM certificate";
  EXPECT_EQ(Check(pem + "\n\n  \n"), "");
  // Text ahead of the first block is skipped, whereas text after the certificate is an error, as
  // the "trailer" case below shows.
  EXPECT_EQ(Check("subject=CN=test CA\n" + pem), "");
  // The first block is not valid base64, so it is passed over like plain text and only the good
  // certificate after it counts.
  EXPECT_EQ(Check("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n" + pem), "");
  EXPECT_EQ(Check(pem + pem), kExactlyOne);
  EXPECT_EQ(Check(pem + "trailer"), kExactlyOne);
  EXPECT_EQ(Check(""), kExactlyOne);
  // A readable PEM block of another type does not count as a certificate, so the answer is the
  // same as for empty text.
  EXPECT_EQ(Check(Pkcs8KeyPem(key_.get())), kExactlyOne);
  // Here the base64 is valid, so the one-block rule is met and the failure comes from parsing the
  // content.
  EXPECT_THAT(Check("-----BEGIN CERTIFICATE-----\nMAMCAQA=\n-----END CERTIFICATE-----\n"),
              StartsWith("parse certificate: "));
}

// One row of the key pair table: how the private key text is made and which message the check must
// return.
struct KeyCase {
  std::string name;
  // Type of the key that the certificate is made with. The private key under test may be of
  // another type, as in the AnotherKeyType row.
  KeyType ca_key_type;
  // Renders the private key under test from the CA's key.
  std::function<std::string(EVP_PKEY* ca_key)> key_pem;
  std::string expected;  // empty for success; a trailing '*' matches a prefix
};

class KeyPairTest : public ::testing::TestWithParam<KeyCase> {};

// Makes a new CA key and certificate for each row, then lets the row derive the key text from that
// key or ignore it. The row only borrows the key; ca_key keeps ownership until the test ends.
TEST_P(KeyPairTest, ChecksTheKeyAgainstTheCertificate) {
  const KeyCase& c = GetParam();
  pki::EvpPkeyPtr ca_key = GenerateKey(c.ca_key_type);
  const std::string cert_pem =
      CertificatePem(MakeCertificate(CATemplate(absl::Now()), ca_key.get()).get());
  const std::string message = ValidateCAKeyPair(cert_pem, c.key_pem(ca_key.get())).message();
  // A trailing "*" turns the comparison into a prefix match: "parse EC private key: *" loses its
  // last character and must then be the start of the message. An exact expectation therefore
  // cannot itself end in "*".
  if (c.expected.ends_with('*')) {
    EXPECT_THAT(message, StartsWith(c.expected.substr(0, c.expected.size() - 1)));
  } else {
    EXPECT_EQ(message, c.expected);
  }
}

// Wraps the text as it is, without checking or re-wrapping the base64, so rows can produce blocks
// with unsupported labels or broken content.
std::string Block(const std::string& type, const std::string& base64) {
  return "-----BEGIN " + type + "-----\n" + base64 + "\n-----END " + type + "-----\n";
}

// `pem` with the label of its begin and end lines changed from `from` to `to`.
std::string Relabel(std::string pem, const std::string& from, const std::string& to) {
  // Both marker lines have to change, because a PEM block is recognised only when its begin and
  // end labels agree.
  for (const std::string line : {"BEGIN ", "END "}) {
    // Replaces the first match only, and `from` must be present: a failed find gives npos, on
    // which replace throws. With "PRIVATE KEY" as `from`, the first pass swaps the 6 + 11 = 17
    // characters of "BEGIN PRIVATE KEY" for the longer or shorter new text.
    pem.replace(pem.find(line + from), line.size() + from.size(), line + to);
  }
  return pem;
}

// The rows cover the accepted encodings first, then usable keys that do not fit, then wrong block
// counts, unsupported labels and broken content. The X25519 row fixes an order: that key does not
// match the certificate either, yet the missing ability to sign is reported first. The label alone
// selects the parser, with no second try in another encoding.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyPairTest,
    ::testing::Values(
        KeyCase{"EcSec1", KeyType::kP256, [](EVP_PKEY* k) { return TraditionalKeyPem(k); }, ""},
        KeyCase{"EcPkcs8", KeyType::kP256, [](EVP_PKEY* k) { return Pkcs8KeyPem(k); }, ""},
        KeyCase{"P384Sec1", KeyType::kP384, [](EVP_PKEY* k) { return TraditionalKeyPem(k); }, ""},
        KeyCase{"RsaPkcs1", KeyType::kRsa2048, [](EVP_PKEY* k) { return TraditionalKeyPem(k); },
                ""},
        KeyCase{"RsaPkcs8", KeyType::kRsa2048, [](EVP_PKEY* k) { return Pkcs8KeyPem(k); }, ""},
        KeyCase{"Ed25519", KeyType::kEd25519, [](EVP_PKEY* k) { return Pkcs8KeyPem(k); }, ""},
        KeyCase{"TrailingBlankLines", KeyType::kP256,
                [](EVP_PKEY* k) { return Pkcs8KeyPem(k) + "\n\n"; }, ""},
        KeyCase{"X25519CannotSign", KeyType::kP256,
                [](EVP_PKEY*) { return Pkcs8KeyPem(GenerateKey(KeyType::kX25519).get()); },
                "private key does not support signing"},
        KeyCase{"AnotherKey", KeyType::kP256,
                [](EVP_PKEY*) { return Pkcs8KeyPem(GenerateKey(KeyType::kP256).get()); },
                "private key does not match CA certificate"},
        KeyCase{"AnotherKeyType", KeyType::kP256,
                [](EVP_PKEY*) { return Pkcs8KeyPem(GenerateKey(KeyType::kEd25519).get()); },
                "private key does not match CA certificate"},
        KeyCase{"TwoBlocks", KeyType::kP256,
                [](EVP_PKEY* k) { return Pkcs8KeyPem(k) + Pkcs8KeyPem(k); },
                "must contain exactly one PEM private key"},
        KeyCase{"NoBlock", KeyType::kP256, [](EVP_PKEY*) { return std::string("secret"); },
                "must contain exactly one PEM private key"},
        KeyCase{"OpenSshKey", KeyType::kP256,
                [](EVP_PKEY*) { return Block("OPENSSH PRIVATE KEY", "AAAA"); },
                "unsupported PEM private key type \"OPENSSH PRIVATE KEY\""},
        KeyCase{"EncryptedPkcs8", KeyType::kP256,
                [](EVP_PKEY*) { return Block("ENCRYPTED PRIVATE KEY", "AAAA"); },
                "unsupported PEM private key type \"ENCRYPTED PRIVATE KEY\""},
        KeyCase{"BrokenEc", KeyType::kP256,
                [](EVP_PKEY*) { return Block("EC PRIVATE KEY", "MAMCAQA="); },
                "parse EC private key: *"},
        // A label names the encoding, not only the algorithm.
        KeyCase{
            "Pkcs8LabelledAsRsa", KeyType::kP256,
            [](EVP_PKEY* k) { return Relabel(Pkcs8KeyPem(k), "PRIVATE KEY", "RSA PRIVATE KEY"); },
            "parse RSA private key: *"},
        KeyCase{
            "Pkcs8LabelledAsEc", KeyType::kP256,
            [](EVP_PKEY* k) { return Relabel(Pkcs8KeyPem(k), "PRIVATE KEY", "EC PRIVATE KEY"); },
            "parse EC private key: *"},
        KeyCase{
            "RsaPkcs8LabelledAsPkcs1", KeyType::kRsa2048,
            [](EVP_PKEY* k) { return Relabel(Pkcs8KeyPem(k), "PRIVATE KEY", "RSA PRIVATE KEY"); },
            "parse RSA private key: *"},
        KeyCase{"Sec1LabelledAsPkcs8", KeyType::kP256,
                [](EVP_PKEY* k) {
                  // The reverse of the relabelled rows above: a traditional key announced as
                  // PKCS#8 must fail in the PKCS#8 parser, even though the same bytes are accepted
                  // under their own label.
                  return Relabel(TraditionalKeyPem(k), "EC PRIVATE KEY", "PRIVATE KEY");
                },
                "parse PKCS#8 private key: *"},
        KeyCase{"Pkcs1LabelledAsPkcs8", KeyType::kRsa2048,
                [](EVP_PKEY* k) {
                  return Relabel(TraditionalKeyPem(k), "RSA PRIVATE KEY", "PRIVATE KEY");
                },
                "parse PKCS#8 private key: *"},
        KeyCase{"BrokenPkcs8", KeyType::kP256,
                [](EVP_PKEY*) { return Block("PRIVATE KEY", "MAMCAQA="); },
                "parse PKCS#8 private key: *"}),
    [](const auto& info) { return info.param.name; });

TEST(ValidateCAKeyPair, RefusesToMatchAnUnparsableCertificate) {
  const Material& m = TestMaterial();
  // The key is valid in both calls, so only the certificate can cause the refusal.
  EXPECT_EQ(ValidateCAKeyPair("garbage", m.ca.key_pem).message(),
            "cannot match invalid CA certificate");
  // Two copies of a good certificate are refused as well, since the pair check needs exactly one
  // to know which public key to compare.
  EXPECT_EQ(ValidateCAKeyPair(m.ca.cert_pem + m.ca.cert_pem, m.ca.key_pem).message(),
            "cannot match invalid CA certificate");
  // Only parsing counts: a leaf's own key pair matches.
  EXPECT_EQ(ValidateCAKeyPair(m.non_ca_cert, m.non_ca_key).message(), "");
}

}  // namespace
}  // namespace nimb::machineconfig
