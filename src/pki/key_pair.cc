#include "src/pki/key_pair.h"

#include <optional>

#include "src/pki/pem.h"
#include "src/pki/private_key.h"

namespace nimb::pki {
namespace {

bool IsPrivateKeyBlock(std::string_view type) {
  return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY");
}

std::vector<std::string> CertificateBlocks(std::string_view pem) {
  std::vector<std::string> blocks;
  for (auto block = DecodePemBlock(pem); block; block = DecodePemBlock(block->rest)) {
    if (block->type == "CERTIFICATE") blocks.push_back(std::move(block->bytes));
  }
  return blocks;
}

std::optional<std::string> FirstPrivateKeyBlock(std::string_view pem) {
  for (auto block = DecodePemBlock(pem); block; block = DecodePemBlock(block->rest)) {
    if (IsPrivateKeyBlock(block->type)) return std::move(block->bytes);
  }
  return std::nullopt;
}

// The label of a key block is not trusted to name its encoding, so every
// encoding is tried in turn; PKCS#8 first, as the commonest (every key this
// tool makes), since each failed attempt costs a decoder set-up.
Expected<EvpPkeyPtr> ParseAnyPrivateKey(std::string_view der, bool* pkcs8) {
  *pkcs8 = true;
  if (auto key = ParsePkcs8PrivateKey(der)) return key;
  *pkcs8 = false;
  for (auto parse : {ParsePkcs1PrivateKey, ParseSec1PrivateKey}) {
    if (auto key = parse(der)) return key;
  }
  return Unexpected(Error::New("cannot parse private key"));
}

}  // namespace

Expected<KeyPair> LoadKeyPair(std::string_view certificate_pem, std::string_view key_pem) {
  KeyPair pair;
  pair.certificates_der = CertificateBlocks(certificate_pem);
  if (pair.certificates_der.empty()) {
    return Unexpected(Error::New("no CERTIFICATE PEM block in the certificate input"));
  }
  const std::optional<std::string> key_der = FirstPrivateKeyBlock(key_pem);
  if (!key_der) return Unexpected(Error::New("no private key PEM block in the key input"));

  // As lenient as a TLS handshake is with a peer's certificate; callers
  // that rely on the certificate's content parse it strictly themselves.
  const std::string& leaf_der = pair.certificates_der.front();
  const auto* data = reinterpret_cast<const unsigned char*>(leaf_der.data());
  pair.leaf.reset(d2i_X509(nullptr, &data, static_cast<long>(leaf_der.size())));
  if (!pair.leaf) return Unexpected(Error::Wrap("parse certificate", OpenSslError("malformed")));
  bool pkcs8 = false;
  auto key = ParseAnyPrivateKey(*key_der, &pkcs8);
  if (!key) return Unexpected(key.error());
  if (pkcs8) pair.key_pkcs8_der = *key_der;
  if (X509_check_private_key(pair.leaf.get(), key->get()) != 1) {
    return Unexpected(OpenSslError("private key does not match certificate"));
  }
  pair.key = std::move(*key);
  return pair;
}

}  // namespace nimb::pki
