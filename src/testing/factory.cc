/*
 * Fills in client options with the test's targets and timeout and with maintenance on, then
 * unwraps the Expected from NewFactory, so that a test needs no error check.
 */
#include "src/testing/factory.h"

#include <stdexcept>

namespace nimb::testing {

std::unique_ptr<client::Factory> MakeFactory(std::vector<std::string> targets,
                                             absl::Duration timeout) {
  client::FactoryOptions options;
  options.context.nodes = std::move(targets);
  options.timeout = timeout;
  options.maintenance = true;
  Expected<std::unique_ptr<client::Factory>> factory = client::NewFactory(std::move(options));
  if (!factory) throw std::runtime_error(factory.error().message());
  return *std::move(factory);
}

}  // namespace nimb::testing
