// Target addresses as they come from the client configuration or the
// command line: NormalizeTarget must fail cleanly or give a gRPC target of
// one of the two supported forms.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "src/base/text.h"
#include "src/client/target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view address(reinterpret_cast<const char*>(data), size);
  nimb::Expected<std::string> target = nimb::client::NormalizeTarget(address);
  if (!target) {
    FUZZ_CHECK(!target.error().message().empty());
    return 0;
  }
  if (target->starts_with("unix://")) {
    // Unix targets pass through unchanged apart from surrounding blanks.
    FUZZ_CHECK(*target == nimb::TrimSpace(address));
    FUZZ_CHECK(target->size() > std::string_view("unix://").size());
    return 0;
  }
  FUZZ_CHECK(target->starts_with("dns:///"));
  std::string_view host_port = std::string_view(*target).substr(7);
  // A port is always present, given or defaulted, and so is a host.
  size_t colon = host_port.rfind(':');
  FUZZ_CHECK(colon != std::string_view::npos);
  FUZZ_CHECK(colon > 0);
  FUZZ_CHECK(host_port.substr(0, colon) != "[]");
  return 0;
}
