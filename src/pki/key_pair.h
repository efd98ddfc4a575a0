// KeyPair is a certificate chain with the private key of its leaf, loaded
// from PEM the way TLS credentials are: every CERTIFICATE block of the
// certificate text, the first private key block of the key text (PKCS#1,
// SEC 1 or PKCS#8, whatever its label), and a key that matches the leaf.
//
// Thread-safety: a loaded KeyPair may be read by several threads.
#ifndef NIMB_PKI_KEY_PAIR_H_
#define NIMB_PKI_KEY_PAIR_H_

#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/pki/openssl.h"

namespace nimb::pki {

struct KeyPair {
  std::vector<std::string> certificates_der;  // leaf first, as given
  X509Ptr leaf;
  EvpPkeyPtr key;
  // The key's DER when it was given as PKCS#8, so that it need not be
  // encoded again; empty otherwise.
  std::string key_pkcs8_der;
};

// Errors never quote the key text.
Expected<KeyPair> LoadKeyPair(std::string_view certificate_pem, std::string_view key_pem);

}  // namespace nimb::pki

#endif  // NIMB_PKI_KEY_PAIR_H_
