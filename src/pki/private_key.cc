#include "src/pki/private_key.h"

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <array>
#include <optional>

#include "absl/strings/str_cat.h"

namespace nimb::pki {
namespace {

using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, OpenSslDeleter<OSSL_DECODER_CTX_free>>;

Error CheckSupportedCurve(const EVP_PKEY* key) {
  char group[64] = {};
  if (EVP_PKEY_get_group_name(key, group, sizeof(group), nullptr) != 1) {
    return OpenSslError("unknown elliptic curve");
  }
  constexpr std::array kNistCurves = {NID_secp224r1, NID_X9_62_prime256v1, NID_secp384r1,
                                      NID_secp521r1};
  const int curve = OBJ_txt2nid(group);
  for (int nist_curve : kNistCurves) {
    if (curve == nist_curve) return Error();
  }
  ClearOpenSslErrors();
  return Error::New(absl::StrCat("unsupported elliptic curve ", group));
}

Error CheckSupportedAlgorithm(const EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC:
      return CheckSupportedCurve(key);
    case EVP_PKEY_RSA:
    case EVP_PKEY_ED25519:
    case EVP_PKEY_X25519:
      return Error();
    default:
      return Error::New(absl::StrCat("unsupported private key algorithm ",
                                     OBJ_nid2sn(EVP_PKEY_get_base_id(key))));
  }
}

// Decodes exactly one DER structure of the given kind; `key_type` null
// accepts any algorithm.
Expected<EvpPkeyPtr> DecodePrivateKey(std::string_view der, const char* structure,
                                      const char* key_type) {
  EVP_PKEY* decoded = nullptr;
  DecoderCtxPtr decoder(OSSL_DECODER_CTX_new_for_pkey(&decoded, "DER", structure, key_type,
                                                      EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (decoder && key_type != nullptr && OSSL_DECODER_CTX_get_num_decoders(decoder.get()) == 0) {
    // A name the decoders do not know: let them recognise the key themselves.
    decoder.reset(OSSL_DECODER_CTX_new_for_pkey(&decoded, "DER", structure, nullptr,
                                                EVP_PKEY_KEYPAIR, nullptr, nullptr));
  }
  if (!decoder) return Unexpected(OpenSslError("no decoder for private key"));
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  size_t unread = der.size();
  if (OSSL_DECODER_from_data(decoder.get(), &data, &unread) != 1) {
    // The decoder's own reason ("unsupported") says nothing useful.
    ClearOpenSslErrors();
    return Unexpected(Error::New("malformed private key"));
  }
  EvpPkeyPtr key(decoded);
  if (unread != 0) return Unexpected(Error::New("trailing data after private key"));
  if (Error err = CheckSupportedAlgorithm(key.get())) return Unexpected(err);
  return key;
}

// Whether `der` starts with a PKCS#8 structure, and if so the algorithm it
// names ("" when the name does not fit). Decoding with the algorithm named
// is several times cheaper: OpenSSL 3.0 otherwise sets up a decoder for
// every key type it knows.
std::optional<std::string> Pkcs8Algorithm(std::string_view der) {
  using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpenSslDeleter<PKCS8_PRIV_KEY_INFO_free>>;
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &data, static_cast<long>(der.size())));
  if (!info) {
    ClearOpenSslErrors();
    return std::nullopt;
  }
  const ASN1_OBJECT* algorithm = nullptr;
  char name[128] = {};
  int length = PKCS8_pkey_get0(&algorithm, nullptr, nullptr, nullptr, info.get()) == 1
                   ? OBJ_obj2txt(name, sizeof(name), algorithm, 0)
                   : 0;
  if (length <= 0 || length >= static_cast<int>(sizeof(name))) {
    ClearOpenSslErrors();
    return "";
  }
  return name;
}

// OpenSSL's decoders unwrap a PKCS#8 structure whatever structure they are
// asked for, so a key in the type-specific form of a block's label is first
// shown not to be PKCS#8.
Expected<EvpPkeyPtr> DecodeTypeSpecificKey(std::string_view der, const char* key_type) {
  if (Pkcs8Algorithm(der)) return Unexpected(Error::New("private key is in PKCS#8 form"));
  return DecodePrivateKey(der, "type-specific", key_type);
}

}  // namespace

Expected<EvpPkeyPtr> ParseSec1PrivateKey(std::string_view der) {
  return DecodeTypeSpecificKey(der, "EC");
}

Expected<EvpPkeyPtr> ParsePkcs1PrivateKey(std::string_view der) {
  return DecodeTypeSpecificKey(der, "RSA");
}

Expected<EvpPkeyPtr> ParsePkcs8PrivateKey(std::string_view der) {
  std::optional<std::string> algorithm = Pkcs8Algorithm(der);
  if (!algorithm) return Unexpected(Error::New("malformed private key"));
  return DecodePrivateKey(der, "PrivateKeyInfo", algorithm->empty() ? nullptr : algorithm->c_str());
}

Expected<std::string> MarshalPkcs8PrivateKey(const EVP_PKEY* key) {
  using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpenSslDeleter<PKCS8_PRIV_KEY_INFO_free>>;
  Pkcs8Ptr info(EVP_PKEY2PKCS8(key));
  if (!info) return Unexpected(OpenSslError("cannot convert private key to PKCS#8"));
  return EncodeDer(info.get(), i2d_PKCS8_PRIV_KEY_INFO, "PKCS#8 private key");
}

Expected<std::string> MarshalPublicKeyInfo(const EVP_PKEY* key) {
  return EncodeDer(key, i2d_PUBKEY, "public key");
}

Expected<EvpPkeyPtr> GenerateP256Key() {
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Unexpected(OpenSslError("P-256 key generation failed"));
  return key;
}

}  // namespace nimb::pki
