// PEM coding of DER blocks ("-----BEGIN TYPE-----" ... "-----END TYPE-----").
// DecodePemBlock finds the first block of a text and reports what follows
// it, which lets callers insist on exactly one block or walk through all.
//
// Thread-safety: pure functions.
#ifndef NIMB_PKI_PEM_H_
#define NIMB_PKI_PEM_H_

#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace nimb::pki {

struct PemBlock {
  std::string type;       // the label of the begin line, such as "CERTIFICATE"
  std::string bytes;      // the decoded content
  std::string_view rest;  // the text after the block's end line
};

// The first well-formed block of `text`; text before its begin line,
// malformed blocks included, is skipped. Nothing if `text` holds no block.
std::optional<PemBlock> DecodePemBlock(std::string_view text);

// `der` in a block of the given type, base64 in lines of 64 characters.
Expected<std::string> EncodePemBlock(std::string_view type, std::string_view der);

}  // namespace nimb::pki

#endif  // NIMB_PKI_PEM_H_
