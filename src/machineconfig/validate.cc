/*
 * Checks a machine configuration against fixed rules and returns the breaches as a list, empty
 * when none is found. Validate is the entry: it tests the top-level fields, then passes the
 * interfaces, the API security section and the k3s section to a helper apiece. The helpers append
 * to the same vector and carry on after a failure, so one run can report many problems. Beneath
 * them stand text predicates that return bool and two CA checks that return an Error, empty on
 * success. The outcome also depends on the clock, because CA validity is judged at the moment of
 * the call.
 */
#include "src/machineconfig/validate.h"

#include <re2/re2.h>

#include <array>
#include <optional>
#include <string>
#include <unordered_set>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "src/base/text.h"
#include "src/pki/openssl.h"
#include "src/pki/pem.h"
#include "src/pki/private_key.h"
#include "src/pki/x509.h"

namespace nimb::machineconfig {
namespace validate_internal {
namespace {

// The DNS limits count bytes; the one for a whole name includes its dots, the one for a label
// covers the text between two dots.
constexpr size_t kMaxDNSNameSize = 253;
constexpr size_t kMaxDNSLabelSize = 63;
// Linux stores an interface name in 16 bytes with its terminating NUL, which leaves 15 for the
// text.
constexpr size_t kMaxInterfaceNameSize = 15;
// A CA certificate whose validity starts this little in the future is
// accepted, for machines whose clocks run ahead of the generator's.
constexpr absl::Duration kCAClockSkew = absl::Minutes(5);

// Matched against an argument's text before its first "=", so an entry needs its dashes and must
// not carry a value.
constexpr std::array kForbiddenSingleNodeK3sArguments = {std::string_view("--server"),
                                                         std::string_view("--cluster-init"),
                                                         std::string_view("--datastore-endpoint")};

// Compiled on first use, which C++ makes thread-safe for a local static, and never freed, so no
// destructor runs at exit while another thread may still be matching.
const RE2& VersionPattern() {
  // RE2 matches in linear time, so even a version text of several megabytes
  // cannot stall validation.
  static const RE2* const pattern = new RE2(R"(^v[0-9]+\.[0-9]+\.[0-9]+(?:[-+][0-9A-Za-z.-]+)?$)");
  return *pattern;
}

// These tests know ASCII alone, whatever the locale, so the bytes of an accented letter are never
// alphanumeric here.
bool IsAlnum(char c) { return absl::ascii_isalnum(static_cast<unsigned char>(c)); }
bool IsDigit(char c) { return absl::ascii_isdigit(static_cast<unsigned char>(c)); }
bool IsHexDigit(char c) { return absl::ascii_isxdigit(static_cast<unsigned char>(c)); }

bool OnlySpace(std::string_view text) { return TrimSpace(text).empty(); }

// A decimal number without sign or leading zeros, at most `max`.
bool ValidDecimal(std::string_view text, int max) {
  // The limit of three characters keeps `value` at 999 or less, so the sum below cannot overflow.
  // "0" passes, "01" fails for its leading zero, and "256" gets through the loop but fails against
  // a `max` of 255.
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text.front() == '0')) return false;
  int value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return value <= max;
}

bool ValidDNSLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxDNSLabelSize) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!IsAlnum(c) && c != '-') return false;
  }
  return true;
}

// The URL helpers below are written out because none of the libraries at
// hand parses URLs. They follow RFC 3986 with the usual leniencies of URL
// parsers: non-ASCII bytes in host names and an unchecked query.

// Every "%" starts an escape of two hexadecimal digits.
bool ValidEscapes(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // Two more characters must follow the "%": in "%4" the index is 0 and the size 2, so the test
    // stops before reading past the end, while "%41" has size 3 and passes.
    if (i + 2 >= text.size() || !IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) {
      return false;
    }
    i += 2;
  }
  return true;
}

bool ValidUserinfo(std::string_view userinfo) {
  // "@" is allowed because the caller splits the authority at its last "@", which leaves earlier
  // ones in this text. "%" is let through here and its escape checked afterwards by ValidEscapes.
  constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  for (char c : userinfo) {
    if (!IsAlnum(c) && kAllowed.find(c) == std::string_view::npos) return false;
  }
  return ValidEscapes(userinfo);
}

// "" or ":" followed by decimal digits.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  // A lone ":" passes, since the loop then has nothing to look at; RFC 3986 allows an empty port.
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Unreserved and sub-delimiter characters, the IP-literal brackets and
// colons, non-ASCII bytes of internationalised names, and escapes of
// non-ASCII bytes (or of "%" itself, for IPv6 zones).
bool ValidHostCharacters(std::string_view host) {
  constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:[]<>\"";
  for (size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '%') {
      if (i + 2 >= host.size() || !IsHexDigit(host[i + 1]) || !IsHexDigit(host[i + 2])) {
        return false;
      }
      // The first hex digit tells the byte's range: '0' to '7' mean below 0x80, while '8', '9' and
      // the letters of either case all compare higher. So "%41" is refused, "%C3" accepted, and
      // "%25" is the one ASCII escape let through.
      const bool escapes_ascii = host[i + 1] < '8';
      if (escapes_ascii && host.substr(i, 3) != "%25") return false;
      i += 2;
    } else if (static_cast<unsigned char>(c) < 0x80 && !IsAlnum(c) &&
               kAllowed.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The host and optional port of an authority.
bool ValidHostPort(std::string_view host_port) {
  // An IPv6 literal has colons of its own, so the port is sought only after the closing bracket:
  // "[fe80::1]:8443" splits into "[fe80::1]" and ":8443".
  if (host_port.starts_with('[')) {
    const size_t close = host_port.rfind(']');
    if (close == std::string_view::npos) return false;
    return ValidOptionalPort(host_port.substr(close + 1)) &&
           ValidHostCharacters(host_port.substr(0, close + 1));
  }
  const size_t colon = host_port.rfind(':');
  if (colon != std::string_view::npos && !ValidOptionalPort(host_port.substr(colon))) {
    return false;
  }
  // The port is still part of this text, which does no harm, because colons and digits are among
  // the accepted characters.
  return ValidHostCharacters(host_port);
}

bool HasControlCharacter(std::string_view text) {
  for (char c : text) {
    // The cast keeps bytes from 0x80 up out of the control range; where char is signed they would
    // be negative and compare below 0x20. A space is no control character here, but
    // ValidHostCharacters refuses it in a host.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

Expected<pki::X509Ptr> ParseCertificatePEM(std::string_view text) {
  const std::optional<pki::PemBlock> block = pki::DecodePemBlock(text);
  // Only white space may follow the block, so a bundle of two certificates is refused instead of
  // having its second one silently ignored.
  if (!block || block->type != "CERTIFICATE" || !OnlySpace(block->rest)) {
    return Unexpected(Error::New("must contain exactly one PEM certificate"));
  }
  auto certificate = pki::ParseCertificateDer(block->bytes);
  if (!certificate) return Unexpected(Error::Wrap("parse certificate", certificate.error()));
  return certificate;
}

Expected<pki::EvpPkeyPtr> ParsePrivateKeyPEM(std::string_view text) {
  const std::optional<pki::PemBlock> block = pki::DecodePemBlock(text);
  if (!block || !OnlySpace(block->rest)) {
    return Unexpected(Error::New("must contain exactly one PEM private key"));
  }
  struct Encoding {
    std::string_view type;
    Expected<pki::EvpPkeyPtr> (*parse)(std::string_view der);
    std::string_view failure;
  };
  static constexpr std::array kEncodings = {
      Encoding{"EC PRIVATE KEY", pki::ParseSec1PrivateKey, "parse EC private key"},
      Encoding{"RSA PRIVATE KEY", pki::ParsePkcs1PrivateKey, "parse RSA private key"},
      Encoding{"PRIVATE KEY", pki::ParsePkcs8PrivateKey, "parse PKCS#8 private key"}};
  // The PEM label picks the parser, and a failure there is final: no other encoding is tried.
  // Labels must match exactly, so "ENCRYPTED PRIVATE KEY" falls through to the unsupported type
  // error.
  for (const Encoding& encoding : kEncodings) {
    if (block->type != encoding.type) continue;
    auto key = encoding.parse(block->bytes);
    if (!key) return Unexpected(Error::Wrap(encoding.failure, key.error()));
    return key;
  }
  return Unexpected(Error::New("unsupported PEM private key type " + Quote(block->type)));
}

}  // namespace

bool ValidDNSName(std::string_view name) {
  if (name.empty() || name.size() > kMaxDNSNameSize) return false;
  if (name.front() == '.' || name.back() == '.') return false;
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
    // On the last label `dot` is npos; `dot - start` is then a huge count that substr cuts to the
    // end of the text. "a..b" fails here on its empty middle label.
    if (!ValidDNSLabel(name.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool ValidInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > kMaxInterfaceNameSize) return false;
  for (char c : name) {
    if (!IsAlnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

bool ValidIPv4Address(std::string_view text) {
  // Written out because the accepted form is exact: inet_pton's contract
  // says nothing about leading zeros, and inet_aton takes octal and short
  // forms.
  int fields = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    // The count is raised before the field is read, so "1.2.3.4.5" stops at its fifth field, while
    // "1.2.3" has valid fields but ends with `fields` at 3 and fails below.
    if (++fields > 4 || !ValidDecimal(text.substr(start, dot - start), 255)) return false;
    if (dot == std::string_view::npos) return fields == 4;
    start = dot + 1;
  }
}

bool ValidIPv4Prefix(std::string_view text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return false;
  return ValidIPv4Address(text.substr(0, slash)) && ValidDecimal(text.substr(slash + 1), 32);
}

bool ValidAbsoluteHTTPSURL(std::string_view text) {
  if (HasControlCharacter(text)) return false;
  const size_t hash = text.find('#');
  if (hash != std::string_view::npos) {
    if (!ValidEscapes(text.substr(hash + 1))) return false;
    text = text.substr(0, hash);
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos ||
      !absl::EqualsIgnoreCase(absl::string_view(text.data(), colon), "https")) {
    return false;
  }
  std::string_view rest = text.substr(colon + 1);
  rest = rest.substr(0, rest.find('?'));      // the query is not examined
  if (!rest.starts_with("//")) return false;  // no authority, so no host
  rest.remove_prefix(2);
  const size_t path_start = rest.find('/');
  std::string_view authority = rest.substr(0, path_start);
  // Without a slash the path is empty; calling substr with npos as its start would throw.
  const std::string_view path =
      path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  // The last "@" ends the user information, so in "a@b@host" the host is "host".
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (!ValidUserinfo(authority.substr(0, at))) return false;
    authority.remove_prefix(at + 1);
  }
  return !authority.empty() && ValidHostPort(authority) && ValidEscapes(path);
}

bool ValidK3sVersion(std::string_view version) {
  // The whole text must match, so "v1.33.3+k3s1" passes while "v1.33", "1.33.3" and "latest" fail.
  return RE2::FullMatch(re2::StringPiece(version.data(), version.size()), VersionPattern());
}

bool ForbiddenSingleNodeK3sArgument(std::string_view argument) {
  const std::string_view name = argument.substr(0, argument.find('='));
  for (std::string_view forbidden : kForbiddenSingleNodeK3sArguments) {
    if (name == forbidden) return true;
  }
  return false;
}

// Expects PEM text and takes the time as a parameter, so the result depends on the arguments
// alone. The first failed test decides the error.
Error ValidateCACertificate(std::string_view certificate_pem, absl::Time now) {
  auto certificate = ParseCertificatePEM(certificate_pem);
  if (!certificate) return certificate.error();
  X509* ca = certificate->get();
  const uint32_t flags = X509_get_extension_flags(ca);
  if ((flags & EXFLAG_CA) == 0) return Error::New("must contain a CA certificate");
  // Without the extension OpenSSL reports every usage; here that means none.
  if ((flags & EXFLAG_KUSAGE) == 0 || (X509_get_key_usage(ca) & KU_KEY_CERT_SIGN) == 0) {
    return Error::New("CA certificate must permit certificate signing");
  }
  // Both ends are inclusive and only the start has slack: a certificate valid from 12:00 is
  // accepted from 11:55, but refused as soon as its end has passed.
  if (now < pki::NotBefore(ca) - kCAClockSkew || now > pki::NotAfter(ca)) {
    return Error::New("CA certificate is not currently valid");
  }
  return Error();
}

Error ValidateCAKeyPair(std::string_view certificate_pem, std::string_view key_pem) {
  auto certificate = ParseCertificatePEM(certificate_pem);
  // The parser's own message is dropped, because ValidateCAField already reports the certificate's
  // fault under the certificate's field; this error goes to the key's field.
  if (!certificate) return Error::New("cannot match invalid CA certificate");
  auto key = ParsePrivateKeyPEM(key_pem);
  if (!key) return key.error();
  if (EVP_PKEY_can_sign(key->get()) != 1) {
    // OpenSSL queues errors per thread; one left behind here could be taken for the cause of a
    // later, unrelated failure.
    pki::ClearOpenSslErrors();
    return Error::New("private key does not support signing");
  }
  // A borrowed pointer that belongs to the certificate: it must not be freed, nor used once
  // `certificate` is gone.
  const EVP_PKEY* certificate_key = X509_get0_pubkey(certificate->get());
  if (certificate_key == nullptr) {
    return Error::Wrap("marshal CA certificate public key",
                       pki::OpenSslError("unsupported public key algorithm"));
  }
  auto certificate_key_info = pki::MarshalPublicKeyInfo(certificate_key);
  if (!certificate_key_info) {
    return Error::Wrap("marshal CA certificate public key", certificate_key_info.error());
  }
  auto private_key_info = pki::MarshalPublicKeyInfo(key->get());
  if (!private_key_info) {
    return Error::Wrap("marshal CA private key public key", private_key_info.error());
  }
  // The match is made on the encoded public keys, so the algorithm and parameters must agree as
  // well as the key itself.
  if (*certificate_key_info != *private_key_info) {
    return Error::New("private key does not match CA certificate");
  }
  return Error();
}

namespace {

void AppendViolation(std::vector<Violation>& violations, std::string field,
                     std::string description) {
  violations.push_back({std::move(field), std::move(description)});
}

// `valid_names` carries the names seen so far from one interface to the next. It holds views of
// the interfaces' own strings, which must stay unchanged until the last call.
void ValidateInterface(const NetworkInterface& interface, const std::string& path,
                       std::unordered_set<std::string_view>& valid_names,
                       std::vector<Violation>& violations) {
  const std::string name_field = path + ".name";
  // An invalid name is never inserted, so it is reported as invalid and not also as a duplicate.
  // Of two interfaces named "eth0", the second gets "must be unique".
  if (!ValidInterfaceName(interface.name)) {
    AppendViolation(violations, name_field, "must be a valid Linux interface name");
  } else if (!valid_names.insert(interface.name).second) {
    AppendViolation(violations, name_field, "must be unique");
  }

  const std::string addresses_field = path + ".addresses";
  const std::string gateway_field = path + ".gateway";
  if (interface.dhcp && !interface.addresses.empty()) {
    AppendViolation(violations, addresses_field, "must be empty when DHCP is enabled");
  }
  if (interface.dhcp && !interface.gateway.empty()) {
    AppendViolation(violations, gateway_field, "must be empty when DHCP is enabled");
  }
  if (!interface.dhcp && interface.addresses.size() != 1) {
    AppendViolation(violations, addresses_field,
                    "must contain exactly one static IPv4 prefix when DHCP is disabled");
  }
  // The form is checked in both modes, so a malformed address on a DHCP interface gives two
  // violations, one for the list and one for the entry. DNS servers are allowed in either mode.
  for (size_t k = 0; k < interface.addresses.size(); ++k) {
    if (!ValidIPv4Prefix(interface.addresses[k])) {
      AppendViolation(violations, absl::StrFormat("%s.addresses[%d]", path, k),
                      "must be a valid IPv4 prefix");
    }
  }
  if (!interface.gateway.empty() && !ValidIPv4Address(interface.gateway)) {
    AppendViolation(violations, gateway_field, "must be a valid IPv4 address");
  }
  for (size_t l = 0; l < interface.dns_servers.size(); ++l) {
    if (!ValidIPv4Address(interface.dns_servers[l])) {
      AppendViolation(violations, absl::StrFormat("%s.dnsServers[%d]", path, l),
                      "must be a valid IPv4 address");
    }
  }
}

void ValidateNetwork(const std::vector<NetworkInterface>& interfaces,
                     std::vector<Violation>& violations) {
  constexpr std::string_view kInterfacesField = "machine.network.interfaces";
  if (interfaces.empty()) {
    AppendViolation(violations, std::string(kInterfacesField),
                    "must contain at least one interface");
    return;
  }
  std::unordered_set<std::string_view> valid_names;
  size_t gateways = 0;
  for (size_t i = 0; i < interfaces.size(); ++i) {
    ValidateInterface(interfaces[i], absl::StrFormat("machine.network.interfaces[%d]", i),
                      valid_names, violations);
    // Malformed gateways count too. The breach concerns the interfaces together, so it is reported
    // on the list and not on one entry.
    if (!interfaces[i].gateway.empty()) ++gateways;
  }
  if (gateways > 1) {
    AppendViolation(violations, std::string(kInterfacesField),
                    "must define at most one default gateway");
  }
}

// Appends "is required" for blank text, else the CA check's failure.
void ValidateCAField(std::string field, std::string_view certificate,
                     std::vector<Violation>& violations) {
  // Callers pass text already trimmed, so white space alone arrives here as empty.
  if (certificate.empty()) {
    AppendViolation(violations, std::move(field), "is required");
  } else if (Error err = ValidateCACertificate(certificate, absl::Now())) {
    AppendViolation(violations, std::move(field), err.message());
  }
}

void ValidateSecurity(const APISecurity& api, std::vector<Violation>& violations) {
  const std::string_view certificate = TrimSpace(api.issuing_ca.certificate);
  const std::string_view key = TrimSpace(api.issuing_ca.private_key);
  ValidateCAField("security.api.issuingCA.certificate", certificate, violations);
  // The same text as the path in SecretFields: if the two drift apart, a redacted key would no
  // longer be exempted in WithoutRedactedSecrets.
  constexpr std::string_view kKeyField = "security.api.issuingCA.privateKey";
  if (key.empty()) {
    // The pair is compared only when both texts are present; a missing certificate has already
    // been reported under its own field.
    AppendViolation(violations, std::string(kKeyField), "is required");
  } else if (!certificate.empty()) {
    if (Error err = ValidateCAKeyPair(certificate, key)) {
      AppendViolation(violations, std::string(kKeyField), err.message());
    }
  }

  if (api.accepted_cas.empty()) {
    AppendViolation(violations, "security.api.acceptedCAs",
                    "must contain at least one CA certificate");
  }
  for (size_t i = 0; i < api.accepted_cas.size(); ++i) {
    ValidateCAField(absl::StrFormat("security.api.acceptedCAs[%d].certificate", i),
                    TrimSpace(api.accepted_cas[i].certificate), violations);
  }

  if (TrimSpace(api.cluster_token).empty()) {
    AppendViolation(violations, "security.api.clusterToken", "is required");
  }
  // An empty list is accepted. Entries are not trimmed, so a leading space makes the scheme
  // comparison fail.
  for (size_t i = 0; i < api.enrollment_endpoints.size(); ++i) {
    if (!ValidAbsoluteHTTPSURL(api.enrollment_endpoints[i])) {
      AppendViolation(violations, absl::StrFormat("security.api.enrollmentEndpoints[%d]", i),
                      "must be an absolute HTTPS URL");
    }
  }
}

// The role and server URL rules hold even with k3s disabled; the rest apply only when it is
// enabled. An empty role is tolerated until then, and since the two role tests exclude each other,
// the field gets at most one violation.
void ValidateK3s(const K3s& k3s, std::vector<Violation>& violations) {
  if (!k3s.role.value.empty() && k3s.role.value != kK3sRoleServer) {
    AppendViolation(violations, "k3s.role", "only the server role is supported in the MVP");
  }
  if (!k3s.server_url.empty()) {
    AppendViolation(violations, "k3s.serverURL", "must be empty for a single-node server");
  }
  if (!k3s.enabled) return;

  if (!ValidK3sVersion(k3s.version)) {
    AppendViolation(violations, "k3s.version",
                    "must be a pinned semantic version such as v1.33.3+k3s1");
  }
  if (k3s.install_mode.value != kInstallModeAirgap &&
      k3s.install_mode.value != kInstallModeOnline) {
    AppendViolation(violations, "k3s.installMode", "must be airgap or online");
  }
  if (k3s.role.value.empty()) AppendViolation(violations, "k3s.role", "must be server");
  for (size_t i = 0; i < k3s.extra_args.size(); ++i) {
    const std::string& argument = k3s.extra_args[i];
    // C argument strings end at the first NUL, so anything behind one would be lost. Testing this
    // first also catches a forbidden flag followed by a NUL, which the name comparison would not
    // recognise.
    if (argument.empty() || argument.find('\0') != std::string::npos) {
      AppendViolation(violations, absl::StrFormat("k3s.extraArgs[%d]", i),
                      "must be a non-empty argument without NUL bytes");
    } else if (ForbiddenSingleNodeK3sArgument(argument)) {
      AppendViolation(
          violations, absl::StrFormat("k3s.extraArgs[%d]", i),
          "must not enable join, cluster-init, or an external datastore in single-node mode");
    }
  }
}

}  // namespace
}  // namespace validate_internal

// A null `config` is allowed and gives a single violation with an empty field name. Otherwise the
// order is fixed: top-level fields, network, security, k3s.
std::vector<Violation> Validate(const MachineConfig* config) {
  using validate_internal::AppendViolation;
  using validate_internal::ValidDNSName;
  std::vector<Violation> violations;
  if (config == nullptr) {
    AppendViolation(violations, "", "machine configuration is required");
    return violations;
  }
  if (config->api_version != kMachineConfigAPIVersion) {
    AppendViolation(violations, "apiVersion",
                    std::string("must be ").append(kMachineConfigAPIVersion));
  }
  if (config->kind != kMachineConfigKind) {
    AppendViolation(violations, "kind", "must be MachineConfig");
  }
  if (!ValidDNSName(config->metadata.name)) {
    AppendViolation(violations, "metadata.name", "must be a valid DNS name");
  }
  if (!ValidDNSName(config->metadata.cluster)) {
    AppendViolation(violations, "metadata.cluster", "must be a valid DNS name");
  }
  if (!ValidDNSName(config->machine.hostname)) {
    AppendViolation(violations, "machine.hostname", "must be a valid DNS hostname");
  }
  validate_internal::ValidateNetwork(config->machine.network.interfaces, violations);
  validate_internal::ValidateSecurity(config->security.api, violations);
  validate_internal::ValidateK3s(config->k3s, violations);
  return violations;
}

}  // namespace nimb::machineconfig
