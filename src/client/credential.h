// Decoding of the mutual-TLS values of a client context. In the client
// configuration file a certificate or key is written as base64 of its PEM
// text, or as the PEM text itself.
//
// Thread-safety: pure functions.
#ifndef NIMB_CLIENT_CREDENTIAL_H_
#define NIMB_CLIENT_CREDENTIAL_H_

#include <string>
#include <string_view>

#include "src/base/error.h"

namespace nimb::client {

// The PEM bytes of a credential value: empty for a blank value, the trimmed
// text for raw PEM, otherwise the decoded standard base64 ("=" padding
// required, line breaks ignored). The bytes are not checked to be PEM.
Expected<std::string> DecodeCredential(std::string_view value);

// Whether a context's `ca` value holds the first certificate of `ca_pem`:
// whether the context trusts that CA. False when either holds none that
// can be read.
bool TrustsCa(std::string_view ca_value, std::string_view ca_pem);

}  // namespace nimb::client

#endif  // NIMB_CLIENT_CREDENTIAL_H_
