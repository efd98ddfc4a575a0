// Machine configuration documents as an operator might write them, broken
// in every way: Load must either fail cleanly or give a record that Marshal
// writes and Load reads back unchanged, and Validate must judge any loaded
// record without failing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "src/machineconfig/config.h"
#include "src/machineconfig/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace mc = nimb::machineconfig;
  std::string_view document(reinterpret_cast<const char*>(data), size);
  nimb::Expected<mc::MachineConfig> config = mc::Load(document);
  if (!config) {
    FUZZ_CHECK(!config.error().message().empty());
    return 0;
  }
  nimb::Expected<std::string> marshalled = mc::Marshal(&*config);
  FUZZ_CHECK(marshalled.has_value());
  nimb::Expected<mc::MachineConfig> reloaded = mc::Load(*marshalled);
  FUZZ_CHECK(reloaded.has_value());
  FUZZ_CHECK(*reloaded == *config);

  std::vector<mc::Violation> violations = mc::Validate(&*config);
  for (const mc::Violation& violation : violations) {
    FUZZ_CHECK(!violation.description.empty());
  }
  return 0;
}
