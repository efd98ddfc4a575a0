// Ownership and error capture for OpenSSL objects used by the certificate
// code: every OpenSSL object is held in a unique_ptr with its free function,
// and OpenSslError turns the thread's OpenSSL error queue into an Error.
//
// Thread-safety: the handles are plain owning pointers; OpenSSL keeps its
// error queue per thread, so OpenSslError only sees the calling thread's
// errors.
#ifndef NIMB_PKI_OPENSSL_H_
#define NIMB_PKI_OPENSSL_H_

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace nimb::pki {

template <auto FreeFunction>
struct OpenSslDeleter {
  template <class T>
  void operator()(T* object) const {
    FreeFunction(object);
  }
};

using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, OpenSslDeleter<ASN1_INTEGER_free>>;
using Asn1OctetStringPtr =
    std::unique_ptr<ASN1_OCTET_STRING, OpenSslDeleter<ASN1_OCTET_STRING_free>>;
using Asn1ObjectPtr = std::unique_ptr<ASN1_OBJECT, OpenSslDeleter<ASN1_OBJECT_free>>;
using AuthorityKeyIdPtr = std::unique_ptr<AUTHORITY_KEYID, OpenSslDeleter<AUTHORITY_KEYID_free>>;
using BasicConstraintsPtr =
    std::unique_ptr<BASIC_CONSTRAINTS, OpenSslDeleter<BASIC_CONSTRAINTS_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<BN_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO_free_all>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSslDeleter<EVP_PKEY_CTX_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;
using ExtendedKeyUsagePtr =
    std::unique_ptr<EXTENDED_KEY_USAGE, OpenSslDeleter<EXTENDED_KEY_USAGE_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, OpenSslDeleter<GENERAL_NAMES_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, OpenSslDeleter<X509_NAME_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;

// An error carrying the reason of the oldest entry of this thread's OpenSSL
// error queue (the most specific one), or `fallback` if the queue is empty.
// The queue is cleared either way, so stale entries never leak into a later
// message.
Error OpenSslError(std::string_view fallback);

// Clears this thread's OpenSSL error queue after an expected failure.
void ClearOpenSslErrors();

// Runs an i2d-style encoder and returns its DER output. OpenSSL's buffer is
// wiped before it is freed, since the DER may be a private key.
template <class T, class Encoder>
Expected<std::string> EncodeDer(const T* object, Encoder encode, std::string_view what) {
  unsigned char* der = nullptr;
  const int size = encode(object, &der);
  if (size <= 0) return Unexpected(OpenSslError(std::string("cannot encode ").append(what)));
  std::string result(reinterpret_cast<const char*>(der), static_cast<size_t>(size));
  OPENSSL_clear_free(der, static_cast<size_t>(size));
  return result;
}

}  // namespace nimb::pki

#endif  // NIMB_PKI_OPENSSL_H_
