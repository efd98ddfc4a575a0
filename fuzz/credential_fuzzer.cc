// Credential values of a client context: DecodeCredential must fail cleanly
// or give PEM text unchanged or the exact bytes whose base64 it was given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/strings/escaping.h"
#include "absl/strings/str_replace.h"
#include "fuzz/fuzz_check.h"
#include "src/base/text.h"
#include "src/client/credential.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  nimb::Expected<std::string> decoded = nimb::client::DecodeCredential(value);
  std::string_view trimmed = nimb::TrimSpace(value);
  absl::string_view stripped(trimmed.data(), trimmed.size());
  if (!decoded) {
    FUZZ_CHECK(decoded.error().message() == "credential must be base64-encoded PEM");
    FUZZ_CHECK(!trimmed.empty() && !trimmed.starts_with("-----BEGIN "));
    return 0;
  }
  if (trimmed.empty()) {
    FUZZ_CHECK(decoded->empty());
  } else if (trimmed.starts_with("-----BEGIN ")) {
    FUZZ_CHECK(*decoded == trimmed);
  } else {
    // Only padded base64 is accepted, so encoding the result again gives
    // the value back without its line breaks, except for unused low bits of
    // the last character before the padding.
    std::string joined = absl::StrReplaceAll(stripped, {{"\r", ""}, {"\n", ""}});
    std::string again = absl::Base64Escape(*decoded);
    FUZZ_CHECK(again.size() == joined.size());
    size_t last = joined.find_last_not_of('=');
    FUZZ_CHECK(last == std::string::npos || again.substr(0, last) == joined.substr(0, last));
    FUZZ_CHECK(again.substr(last + 1) == joined.substr(last + 1));
  }
  return 0;
}
