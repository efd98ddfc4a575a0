// Decoding of the mutual-TLS values of a client context. In the client
// configuration file a certificate or key is written as base64 of its PEM
// text, or as the PEM text itself.
//
// Thread-safety: pure function.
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

}  // namespace nimb::client

#endif  // NIMB_CLIENT_CREDENTIAL_H_
