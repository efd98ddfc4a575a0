// A connection factory for tests of the fan-out and the factory itself.
//
// Thread-safety: a pure function.
#ifndef NIMB_TESTING_FACTORY_H_
#define NIMB_TESTING_FACTORY_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "src/client/factory.h"

namespace nimb::testing {

// A factory for the nodes `targets` with maintenance TLS, which needs no
// credentials: these tests never connect to network targets. Throws
// std::runtime_error when the options are refused.
std::unique_ptr<client::Factory> MakeFactory(std::vector<std::string> targets,
                                             absl::Duration timeout = absl::Seconds(5));

}  // namespace nimb::testing

#endif  // NIMB_TESTING_FACTORY_H_
