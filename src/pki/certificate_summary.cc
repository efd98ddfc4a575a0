/*
 * Reads certificates for display and comparison. The two PEM readers step through the blocks with
 * DecodePemBlock, each call starting at the `rest` of the last block, and pass over blocks of
 * other types. Summarize then takes names and validity from a parsed certificate, while the
 * fingerprint works on DER bytes without parsing them.
 */
#include "src/pki/certificate_summary.h"

#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>

#include "absl/strings/str_format.h"
#include "src/pki/pem.h"
#include "src/pki/x509.h"

namespace nimb::pki {
namespace {

constexpr std::string_view kCertificateBlock = "CERTIFICATE";

// Converts whatever string type the entry has to UTF-8; an entry that cannot be converted reads as
// empty text.
std::string EntryText(const X509_NAME_ENTRY* entry) {
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return std::string();
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
  // ASN1_STRING_to_UTF8 allocated the buffer, so it is freed once copied.
  OPENSSL_free(utf8);
  return text;
}

}  // namespace

CertificateSummary Summarize(const X509* certificate) {
  CertificateSummary summary{.not_before = NotBefore(certificate),
                             .not_after = NotAfter(certificate)};
  const X509_NAME* subject = X509_get_subject_name(certificate);
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    switch (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry))) {
      case NID_commonName:
        // With several common names the last one wins.
        summary.common_name = EntryText(entry);
        break;
      case NID_organizationName:
        summary.organizations.push_back(EntryText(entry));
        break;
      default:
        break;
    }
  }
  std::ranges::sort(summary.organizations);
  return summary;
}

std::vector<std::string> CertificateBlocksDer(std::string_view pem) {
  std::vector<std::string> blocks;
  for (std::optional<PemBlock> block = DecodePemBlock(pem); block;
       block = DecodePemBlock(block->rest)) {
    // Only `bytes` is moved out; the loop still needs `rest`.
    if (block->type == kCertificateBlock) blocks.push_back(std::move(block->bytes));
  }
  return blocks;
}

Expected<CertificateSummary> SummarizeFirstCertificate(std::string_view pem) {
  for (std::optional<PemBlock> block = DecodePemBlock(pem); block;
       block = DecodePemBlock(block->rest)) {
    if (block->type != kCertificateBlock) continue;
    Expected<X509Ptr> certificate = ParseCertificateDer(block->bytes);
    // A damaged first certificate ends the search; later blocks are not tried.
    if (!certificate) return Unexpected(certificate.error());
    return Summarize(certificate->get());
  }
  return Unexpected(Error::New("no certificate found"));
}

std::string CertificateFingerprint(std::string_view der) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest;
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest.data());
  std::string text;
  for (unsigned char byte : digest) {
    // The colon goes before every byte but the first, so 32 bytes give 95 characters.
    absl::StrAppendFormat(&text, "%s%02X", text.empty() ? "" : ":", byte);
  }
  return text;
}

std::string Rfc3339(absl::Time time) {
  return absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", time, absl::UTCTimeZone());
}

}  // namespace nimb::pki
