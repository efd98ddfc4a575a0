#include "src/client/target.h"

#include <optional>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "src/base/text.h"

namespace nimb::client {
namespace {

constexpr std::string_view kUnixScheme = "unix://";

// A Unix target must be a well-formed URL with a path. Neither Abseil nor the
// public gRPC API offers a URL parser, so what follows is the generic URL
// syntax check (RFC 3986 authority, path and percent escapes) in the
// strictness of common URL libraries, reduced to what a text that starts
// with "unix://" can hold.
enum class Component { kHost, kZone, kOther };

bool IsHexDigit(char c) { return absl::ascii_isxdigit(static_cast<unsigned char>(c)); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return absl::ascii_tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// ASCII characters allowed unescaped in a host name (and an IPv6 zone).
bool IsHostChar(int c) {
  if (c < 0x80 && absl::ascii_isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// Whether `text` is well-formed for its component: every "%" starts a
// two-digit escape, and host parts hold only host characters and escape only
// bytes that may not appear literally.
bool ValidEscapes(std::string_view text, Component component) {
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '%') {
      if (component != Component::kOther && c < 0x80 && !IsHostChar(c)) return false;
      ++i;
      continue;
    }
    if (i + 2 >= text.size() || !IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) {
      return false;
    }
    const bool percent = text.substr(i, 3) == "%25";
    if (component == Component::kHost && HexValue(text[i + 1]) < 8 && !percent) return false;
    if (component == Component::kZone) {
      int value = HexValue(text[i + 1]) << 4 | HexValue(text[i + 2]);
      if (!percent && value != ' ' && !IsHostChar(value)) return false;
    }
    i += 3;
  }
  return true;
}

// An empty port or ":" followed by decimal digits.
bool ValidOptionalPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port[0] != ':') return false;
  for (char c : colon_port.substr(1)) {
    if (!absl::ascii_isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool ValidHost(std::string_view host) {
  if (host.starts_with("[")) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos || !ValidOptionalPort(host.substr(close + 1))) {
      return false;
    }
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      return ValidEscapes(host.substr(0, zone), Component::kHost) &&
             ValidEscapes(host.substr(zone, close - zone), Component::kZone) &&
             ValidEscapes(host.substr(close), Component::kHost);
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return false;
  }
  return ValidEscapes(host, Component::kHost);
}

bool ValidUserinfo(std::string_view userinfo) {
  for (char c : userinfo) {
    if (absl::ascii_isalnum(static_cast<unsigned char>(c))) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return ValidEscapes(userinfo, Component::kOther);
}

// The path of a "unix://" URL, or nothing if the text is not a valid URL.
std::optional<std::string_view> UnixUrlPath(std::string_view url) {
  std::string_view fragment;
  if (size_t hash = url.find('#'); hash != std::string_view::npos) {
    fragment = url.substr(hash + 1);
    url = url.substr(0, hash);
  }
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view rest = url.substr(kUnixScheme.size());
  rest = rest.substr(0, rest.find('?'));
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view path = rest.substr(authority.size());
  std::string_view host = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!ValidUserinfo(authority.substr(0, at))) return std::nullopt;
    host = authority.substr(at + 1);
  }
  if (!ValidHost(host) || !ValidEscapes(path, Component::kOther) ||
      !ValidEscapes(fragment, Component::kOther)) {
    return std::nullopt;
  }
  return path;
}

// The host of "host:port" or "[host]:port", split at the last colon; nothing
// if the text has no port or misplaced brackets. The port is not examined.
std::optional<std::string_view> SplitHost(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t open_allowed_from = 0;
  size_t close_allowed_from = 0;
  if (text.starts_with("[")) {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = text.substr(1, close - 1);
    open_allowed_from = 1;
    close_allowed_from = close + 1;
  } else {
    host = text.substr(0, colon);
    if (host.contains(':')) return std::nullopt;
  }
  if (text.find('[', open_allowed_from) != std::string_view::npos ||
      text.find(']', close_allowed_from) != std::string_view::npos) {
    return std::nullopt;
  }
  return host;
}

}  // namespace

bool IsUnixTarget(std::string_view target) { return target.starts_with(kUnixScheme); }

Expected<std::string> NormalizeTarget(std::string_view target) {
  std::string_view text = TrimSpace(target);
  if (text.empty()) return Unexpected(Error::New("client target is empty"));

  if (IsUnixTarget(text)) {
    std::optional<std::string_view> path = UnixUrlPath(text);
    if (!path || path->empty()) {
      return Unexpected(Error::New(absl::StrCat("invalid Unix target ", Quote(text))));
    }
    return std::string(text);
  }
  if (text.contains("://")) {
    return Unexpected(
        Error::New(absl::StrCat("unsupported client target scheme in ", Quote(text))));
  }

  std::string address(text);
  std::string_view host;
  if (std::optional<std::string_view> split = SplitHost(text)) {
    host = *split;
  } else {
    size_t first = text.find_first_not_of("[]");
    std::string_view rest = first == std::string_view::npos
                                ? std::string_view()
                                : text.substr(first, text.find_last_not_of("[]") - first + 1);
    std::string port = std::string(":") + kDefaultPort;
    address = rest.contains(':') ? "[" + std::string(rest) + "]" + port : std::string(rest) + port;
    host = rest;
  }
  if (host.empty()) {
    return Unexpected(Error::New(absl::StrCat("client target ", Quote(address), " has no host")));
  }
  return absl::StrCat("dns:///", address);
}

std::string ChannelTarget(std::string_view normalized) {
  constexpr std::string_view kDnsPrefix = "dns:///[";
  if (!normalized.starts_with(kDnsPrefix)) return std::string(normalized);
  std::string_view rest = normalized.substr(kDnsPrefix.size());
  size_t close = rest.find(']');
  if (close == std::string_view::npos || rest.substr(0, close).contains(':')) {
    return std::string(normalized);
  }
  std::string channel = "dns:///";
  channel.append(rest.substr(0, close)).append(rest.substr(close + 1));
  return channel;
}

}  // namespace nimb::client
