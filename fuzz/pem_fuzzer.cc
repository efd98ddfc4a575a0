// The certificate and key checks of machine configuration validation on
// hostile text: the input is a certificate text and, after the first NUL
// byte, a key text. Every check must end in success or a message; a PEM
// block that decodes must encode and decode to the same block; and a
// certificate that passes the CA check must be matchable against a key.
// An input that starts like DER (a SEQUENCE) goes straight to the DER
// parsers instead, which reaches them without the detour through base64;
// at most one of the three key parsers may accept it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "fuzz/fuzz_check.h"
#include "src/machineconfig/validate.h"
#include "src/pki/pem.h"
#include "src/pki/private_key.h"
#include "src/pki/x509.h"

namespace {

// A fixed moment keeps every finding reproducible.
const absl::Time kNow = absl::FromUnixSeconds(1785505315);

void CheckPemRoundTrip(std::string_view text) {
  std::optional<nimb::pki::PemBlock> block = nimb::pki::DecodePemBlock(text);
  if (!block) return;
  FUZZ_CHECK(text.ends_with(block->rest));
  nimb::Expected<std::string> encoded = nimb::pki::EncodePemBlock(block->type, block->bytes);
  FUZZ_CHECK(encoded.has_value());
  std::optional<nimb::pki::PemBlock> again = nimb::pki::DecodePemBlock(*encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->type == block->type);
  FUZZ_CHECK(again->bytes == block->bytes);
  FUZZ_CHECK(again->rest.empty());
}

void CheckDerParsers(std::string_view der) {
  if (auto certificate = nimb::pki::ParseCertificateDer(der)) {
    FUZZ_CHECK(nimb::pki::NotBefore(certificate->get()) != absl::InfinitePast());
    FUZZ_CHECK(nimb::pki::SubjectPublicKeyInfoDer(certificate->get()).has_value());
  }
  // The three key encodings exclude each other, so a label always decides.
  int accepted = 0;
  for (auto parse : {nimb::pki::ParseSec1PrivateKey, nimb::pki::ParsePkcs1PrivateKey,
                     nimb::pki::ParsePkcs8PrivateKey}) {
    if (auto key = parse(der)) {
      FUZZ_CHECK(nimb::pki::MarshalPublicKeyInfo(key->get()).has_value());
      ++accepted;
    } else {
      FUZZ_CHECK(!key.error().message().empty());
    }
  }
  FUZZ_CHECK(accepted <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace checks = nimb::machineconfig::validate_internal;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.starts_with('\x30')) {
    CheckDerParsers(input);
    return 0;
  }
  size_t nul = input.find('\0');
  std::string_view certificate = input.substr(0, nul);
  std::string_view key = nul == std::string_view::npos ? "" : input.substr(nul + 1);

  CheckPemRoundTrip(certificate);
  CheckPemRoundTrip(key);

  nimb::Error ca = checks::ValidateCACertificate(certificate, kNow);
  FUZZ_CHECK(!ca || !ca.message().empty());
  nimb::Error pair = checks::ValidateCAKeyPair(certificate, key);
  FUZZ_CHECK(!pair || !pair.message().empty());
  if (!ca) FUZZ_CHECK(pair.message() != "cannot match invalid CA certificate");
  return 0;
}
