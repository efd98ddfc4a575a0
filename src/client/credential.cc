#include "src/client/credential.h"

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_replace.h"
#include "src/base/text.h"

namespace nimb::client {
namespace {

// absl::Base64Unescape also accepts missing padding and blanks anywhere;
// configuration values must be padded, canonical-length base64 whose only
// tolerated extras are line breaks, so the shape is checked here first.
bool IsPaddedBase64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  size_t data_end = text.find_last_not_of('=');
  size_t padding = data_end == std::string_view::npos ? text.size() : text.size() - data_end - 1;
  if (padding > 2) return false;
  for (char c : text.substr(0, text.size() - padding)) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return true;
}

}  // namespace

Expected<std::string> DecodeCredential(std::string_view value) {
  std::string_view text = TrimSpace(value);
  if (text.empty()) return std::string();
  if (text.starts_with("-----BEGIN ")) return std::string(text);

  std::string joined =
      absl::StrReplaceAll(absl::string_view(text.data(), text.size()), {{"\r", ""}, {"\n", ""}});
  std::string decoded;
  if (!IsPaddedBase64(joined) || !absl::Base64Unescape(joined, &decoded)) {
    return Unexpected(Error::New("credential must be base64-encoded PEM"));
  }
  return decoded;
}

}  // namespace nimb::client
