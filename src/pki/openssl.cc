/*
 * Turns the oldest entry of OpenSSL's error queue into an Error and empties the queue.
 */
#include "src/pki/openssl.h"

#include <openssl/err.h>

#include <string>

namespace nimb::pki {

Error OpenSslError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ClearOpenSslErrors();
  if (code == 0) return Error::New(std::string(fallback));
  const char* reason = ERR_reason_error_string(code);
  // OpenSSL may have no text for a code.
  if (reason == nullptr) return Error::New(std::string(fallback));
  return Error::New(reason);
}

void ClearOpenSslErrors() { ERR_clear_error(); }

}  // namespace nimb::pki
