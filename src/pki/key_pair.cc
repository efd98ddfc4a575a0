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
// encoding is tried in turn.
Expected<EvpPkeyPtr> ParseAnyPrivateKey(std::string_view der) {
  for (auto parse : {ParsePkcs1PrivateKey, ParsePkcs8PrivateKey, ParseSec1PrivateKey}) {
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
  auto key = ParseAnyPrivateKey(*key_der);
  if (!key) return Unexpected(key.error());
  if (X509_check_private_key(pair.leaf.get(), key->get()) != 1) {
    return Unexpected(OpenSslError("private key does not match certificate"));
  }
  pair.key = std::move(*key);
  return pair;
}

}  // namespace nimb::pki
