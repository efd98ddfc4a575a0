/*
 * Fills an X.509 v3 certificate from a template and signs it. CreateCertificate writes the names,
 * public key, serial number and validity first, then AddExtensions picks the extensions from the
 * template's fields and the issuer. Signing comes last, because the signature covers everything
 * written before it. These steps share one X509 object and report through Error, where an empty
 * Error means success; the first failure ends the build, and no partly filled certificate is
 * returned.
 */
#include "src/pki/certificate_builder.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <string_view>

#include "absl/strings/str_cat.h"
#include "src/base/text.h"

namespace nimb::pki {
namespace {

// RFC 7093 method 1 keeps the leftmost 160 bits of the SHA-256 hash.
constexpr size_t kKeyIdentifierSize = 20;

// Walks the text rune by rune and stops at the first invalid one; empty text counts as valid.
bool ValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const DecodedRune rune = DecodeRune(text);
    if (!rune.valid) return false;
    text.remove_prefix(static_cast<size_t>(rune.size));
  }
  return true;
}

// Name attributes are written as UTF8String directly, so OpenSSL applies
// no length bounds of its own: a common name built from a long cluster
// name must still fit.
Error AddNameEntry(X509_NAME* name, int nid, std::string_view value, bool same_rdn) {
  // Checked here because the value is labelled V_ASN1_UTF8STRING below, a type that stores the
  // bytes as given instead of converting them.
  if (!ValidUtf8(value)) {
    return Error::New(absl::StrCat("subject attribute ", OBJ_nid2sn(nid), " is not valid UTF-8"));
  }
  // OpenSSL's `set` argument: -1 puts the entry into the same relative distinguished name as the
  // entry before it, 0 starts a new one. The separate -1 passed as the location appends at the end
  // of the name.
  const int join_previous_rdn = -1;
  const int new_rdn = 0;
  if (X509_NAME_add_entry_by_NID(
          name, nid, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(value.data()),
          static_cast<int>(value.size()), -1, same_rdn ? join_previous_rdn : new_rdn) != 1) {
    return OpenSslError("cannot add subject attribute");
  }
  return Error();
}

// Builds the subject as one set of organizations followed by the common name. Organizations "a"
// and "b" with name "n" give two relative distinguished names, {O=a, O=b} and {CN=n}; without
// organizations only {CN=n} remains.
Expected<X509NamePtr> SubjectName(const CertificateTemplate& tmpl) {
  X509NamePtr name(X509_NAME_new());
  if (!name) return Unexpected(OpenSslError("out of memory"));
  for (size_t i = 0; i < tmpl.organizations.size(); ++i) {
    // The first organization (i = 0) opens the set and the later ones join it. Joining at i = 0
    // would be wrong, since there is no earlier entry to join.
    if (Error err = AddNameEntry(name.get(), NID_organizationName, tmpl.organizations[i], i > 0)) {
      return Unexpected(err);
    }
  }
  if (Error err = AddNameEntry(name.get(), NID_commonName, tmpl.common_name, false)) {
    return Unexpected(err);
  }
  return name;
}

Error SetSerialNumber(X509* certificate, const SerialNumber& serial) {
  // Through a BIGNUM, so that a leading zero octet is dropped and a set top
  // bit gets one added: the DER INTEGER is always positive and minimal.
  BignumPtr value(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  // A failed BN_bin2bn gives a null integer too, so both conversions share the one check below.
  // X509_set_serialNumber copies the integer, which leaves this one to its own pointer.
  Asn1IntegerPtr integer(value ? BN_to_ASN1_INTEGER(value.get(), nullptr) : nullptr);
  if (!integer || X509_set_serialNumber(certificate, integer.get()) != 1) {
    return OpenSslError("cannot set serial number");
  }
  return Error();
}

// Writes both times in place through the certificate's own fields. X.509 times have whole seconds,
// so ToTimeT drops the fraction: 10:00:00.9 is stored as 10:00:00.
Error SetValidity(X509* certificate, absl::Time not_before, absl::Time not_after) {
  if (ASN1_TIME_set(X509_getm_notBefore(certificate), absl::ToTimeT(not_before)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(certificate), absl::ToTimeT(not_after)) == nullptr) {
    return OpenSslError("cannot set validity");
  }
  return Error();
}

// Encodes `value` to DER and appends it as extension `nid`. `value` must be the OpenSSL structure
// that belongs to `nid`, since the void pointer hides any mismatch from the compiler; it stays
// owned by the caller. X509V3_ADD_DEFAULT makes a second extension with the same `nid` an error,
// so each kind can be added once per certificate.
Error AddExtension(X509* certificate, int nid, void* value, bool critical) {
  if (X509_add1_ext_i2d(certificate, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) {
    return OpenSslError(absl::StrCat("cannot add extension ", OBJ_nid2sn(nid)));
  }
  return Error();
}

// The enum values are the bit numbers themselves, counted from the most significant bit. Digital
// signature (0), certificate signing (5) and CRL signing (6) together give 0x80 + 0x04 + 0x02 =
// 0x86. Renumbering KeyUsage would change the issued certificates.
Error AddKeyUsage(X509* certificate, const std::vector<KeyUsage>& usages) {
  using BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, OpenSslDeleter<ASN1_BIT_STRING_free>>;
  BitStringPtr bits(ASN1_BIT_STRING_new());
  if (!bits) return OpenSslError("out of memory");
  for (KeyUsage usage : usages) {
    if (ASN1_BIT_STRING_set_bit(bits.get(), static_cast<int>(usage), 1) != 1) {
      return OpenSslError("cannot set key usage");
    }
  }
  return AddExtension(certificate, NID_key_usage, bits.get(), true);
}

// Must not be called with kNone: whatever is not kClientAuth becomes server authentication here.
// AddExtensions filters kNone out first.
Error AddExtendedKeyUsage(X509* certificate, ExtendedKeyUsage usage) {
  ExtendedKeyUsagePtr usages(sk_ASN1_OBJECT_new_null());
  const int purpose = usage == ExtendedKeyUsage::kClientAuth ? NID_client_auth : NID_server_auth;
  if (!usages || sk_ASN1_OBJECT_push(usages.get(), OBJ_nid2obj(purpose)) <= 0) {
    return OpenSslError("out of memory");
  }
  return AddExtension(certificate, NID_ext_key_usage, usages.get(), false);
}

Error AddCaBasicConstraints(X509* certificate) {
  BasicConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
  if (!constraints) return OpenSslError("out of memory");
  // DER encodes a BOOLEAN that is true as 0xFF.
  constraints->ca = 0xFF;
  // Path length 0 is written out, not left absent: certificates signed by
  // this CA can never act as CAs themselves.
  constraints->pathlen = ASN1_INTEGER_new();
  if (constraints->pathlen == nullptr || ASN1_INTEGER_set(constraints->pathlen, 0) != 1) {
    return OpenSslError("out of memory");
  }
  return AddExtension(certificate, NID_basic_constraints, constraints.get(), true);
}

// RFC 7093 method 1 over the subjectPublicKey BIT STRING contents.
Error AddSubjectKeyIdentifier(X509* certificate) {
  // Points into the certificate's own public key and is not freed here. The key must already be
  // set, which is why CreateCertificate calls X509_set_pubkey before AddExtensions.
  const unsigned char* key_bits = nullptr;
  int key_bits_size = 0;
  if (X509_PUBKEY_get0_param(nullptr, &key_bits, &key_bits_size, nullptr,
                             X509_get_X509_PUBKEY(certificate)) != 1) {
    return OpenSslError("cannot read subject public key");
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(key_bits, static_cast<size_t>(key_bits_size), digest);
  Asn1OctetStringPtr identifier(ASN1_OCTET_STRING_new());
  // Copies just the first 20 of the 32 digest bytes.
  if (!identifier ||
      ASN1_OCTET_STRING_set(identifier.get(), digest, static_cast<int>(kKeyIdentifierSize)) != 1) {
    return OpenSslError("out of memory");
  }
  return AddExtension(certificate, NID_subject_key_identifier, identifier.get(), false);
}

// Links the certificate to its issuer by repeating the issuer's subject key identifier. An issuer
// without one is no error; the extension is then left out.
Error AddAuthorityKeyIdentifier(X509* certificate, X509* issuer) {
  const ASN1_OCTET_STRING* issuer_key_id = X509_get0_subject_key_id(issuer);
  if (issuer_key_id == nullptr) return Error();
  AuthorityKeyIdPtr authority(AUTHORITY_KEYID_new());
  if (!authority) return OpenSslError("out of memory");
  // Duplicated because `authority` owns its keyid, while `issuer_key_id` still belongs to the
  // issuer certificate.
  authority->keyid = ASN1_OCTET_STRING_dup(issuer_key_id);
  if (authority->keyid == nullptr) return OpenSslError("out of memory");
  return AddExtension(certificate, NID_authority_key_identifier, authority.get(), false);
}

// Takes ownership of `value` on every path, so callers must not free it after the call, even when
// it fails.
Error PushGeneralName(GENERAL_NAMES* names, int type, ASN1_STRING* value) {
  std::unique_ptr<GENERAL_NAME, OpenSslDeleter<GENERAL_NAME_free>> name(GENERAL_NAME_new());
  if (!name) {
    ASN1_STRING_free(value);
    return OpenSslError("out of memory");
  }
  // From here `name` owns `value`, and a failed push frees both together.
  GENERAL_NAME_set0_value(name.get(), type, value);
  if (sk_GENERAL_NAME_push(names, name.get()) <= 0) return OpenSslError("out of memory");
  // The stack owns the entry now; keeping it in `name` as well would free it twice.
  name.release();
  return Error();
}

// Writes the DNS names first, then the IP addresses, each in template order. One address that
// cannot be parsed fails the whole certificate instead of being skipped.
Error AddSubjectAlternativeNames(X509* certificate, const CertificateTemplate& tmpl) {
  GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return OpenSslError("out of memory");
  for (const std::string& dns_name : tmpl.dns_names) {
    ASN1_IA5STRING* value = ASN1_IA5STRING_new();
    if (value == nullptr ||
        ASN1_STRING_set(value, dns_name.data(), static_cast<int>(dns_name.size())) != 1) {
      // Also reached when the allocation failed; freeing null does nothing.
      ASN1_IA5STRING_free(value);
      return OpenSslError("out of memory");
    }
    if (Error err = PushGeneralName(names.get(), GEN_DNS, value)) return err;
  }
  for (const std::string& address : tmpl.ip_addresses) {
    // Parses the text into raw octets: 4 for an IPv4 address, 16 for an IPv6 one.
    ASN1_OCTET_STRING* value = a2i_IPADDRESS(address.c_str());
    if (value == nullptr) {
      // The error returned here is built from the address alone, so whatever OpenSSL queued is
      // dropped before it can be mixed into a later failure.
      ClearOpenSslErrors();
      return Error::New(absl::StrCat("invalid IP address ", Quote(address)));
    }
    if (Error err = PushGeneralName(names.get(), GEN_IPADD, value)) return err;
  }
  return AddExtension(certificate, NID_subject_alt_name, names.get(), false);
}

// Adds only what the template asks for, in this order. A template that is not a CA gets neither
// basic constraints nor a subject key identifier, and a self-signed certificate gets no authority
// key identifier because `issuer` is null.
Error AddExtensions(X509* certificate, const CertificateTemplate& tmpl, X509* issuer) {
  if (!tmpl.key_usage.empty()) {
    if (Error err = AddKeyUsage(certificate, tmpl.key_usage)) return err;
  }
  if (tmpl.extended_key_usage != ExtendedKeyUsage::kNone) {
    if (Error err = AddExtendedKeyUsage(certificate, tmpl.extended_key_usage)) return err;
  }
  if (tmpl.is_ca) {
    if (Error err = AddCaBasicConstraints(certificate)) return err;
    if (Error err = AddSubjectKeyIdentifier(certificate)) return err;
  }
  if (issuer != nullptr) {
    if (Error err = AddAuthorityKeyIdentifier(certificate, issuer)) return err;
  }
  if (!tmpl.dns_names.empty() || !tmpl.ip_addresses.empty()) {
    if (Error err = AddSubjectAlternativeNames(certificate, tmpl)) return err;
  }
  return Error();
}

// The signer's default digest; none for algorithms such as Ed25519 that
// hash internally.
const EVP_MD* SigningDigest(EVP_PKEY* signer) {
  char name[80] = {};
  if (EVP_PKEY_get_default_digest_name(signer, name, sizeof(name)) <= 0) {
    // A key type that reports no default digest is signed with SHA-256, and the failed query must
    // not linger in the error queue.
    ClearOpenSslErrors();
    return EVP_sha256();
  }
  // Null is a valid answer, not a failure: X509_sign takes it to mean that the algorithm does its
  // own hashing.
  if (std::strcmp(name, "UNDEF") == 0 || name[0] == '\0') return nullptr;
  return EVP_get_digestbyname(name);
}

}  // namespace

Expected<SerialNumber> RandomSerialNumber() {
  SerialNumber serial;
  // All 16 bytes are random and no bit is masked off; SetSerialNumber keeps the value positive
  // when it is encoded.
  if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) {
    return Unexpected(
        Error::Wrap("generate certificate serial number", OpenSslError("random source failed")));
  }
  return serial;
}

// `signer` has to be the private key of `issuer`, or the subject's own key when `issuer` is null.
Expected<X509Ptr> CreateCertificate(const CertificateTemplate& tmpl, EVP_PKEY* subject_key,
                                    X509* issuer, EVP_PKEY* signer) {
  X509Ptr certificate(X509_new());
  if (!certificate) return Unexpected(OpenSslError("out of memory"));
  auto subject = SubjectName(tmpl);
  if (!subject) return Unexpected(subject.error());
  // Borrowed from the issuer or from `subject`. The X509 setters below copy the names, so neither
  // has to outlive this function.
  const X509_NAME* issuer_name = issuer ? X509_get_subject_name(issuer) : subject->get();
  if (X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
      X509_set_subject_name(certificate.get(), subject->get()) != 1 ||
      X509_set_issuer_name(certificate.get(), issuer_name) != 1 ||
      X509_set_pubkey(certificate.get(), subject_key) != 1) {
    return Unexpected(OpenSslError("cannot fill certificate"));
  }
  if (Error err = SetSerialNumber(certificate.get(), tmpl.serial)) return Unexpected(err);
  if (Error err = SetValidity(certificate.get(), tmpl.not_before, tmpl.not_after)) {
    return Unexpected(err);
  }
  // Needs the public key set above, from which the subject key identifier is computed.
  if (Error err = AddExtensions(certificate.get(), tmpl, issuer)) return Unexpected(err);
  // X509_sign returns the signature's size, so success is any positive number and not just 1.
  // Nothing may change the certificate after this step.
  if (X509_sign(certificate.get(), signer, SigningDigest(signer)) <= 0) {
    return Unexpected(OpenSslError("signing failed"));
  }
  return certificate;
}

}  // namespace nimb::pki
