/*
 * Checks the exit status over a table that places the invalid configuration error alone, wrapped,
 * as a cause and joined with another failure.
 */
#include "src/process/exit_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/machineconfig/input.h"

namespace nimb::process {
namespace {

TEST(ExitStatusTest, InvalidMachineConfigurationIsTwoWhereverItSits) {
  const Error& invalid = machineconfig::ErrInvalidMachineConfig();
  struct Case {
    std::string name;
    Error err;
    int want;
  };
  // The second case has a text about an invalid configuration yet wants 1: the status follows
  // which error it is, not its message.
  const std::vector<Case> cases = {
      {"no error", Error(), 0},
      {"any other error", Error::New("machine configuration is invalid"), 1},
      {"the invalid configuration", invalid, 2},
      {"wrapped", Error::Wrap("node-a", invalid), 2},
      {"as a cause", Error::WithCause("file holds redacted secrets", invalid), 2},
      {"joined with other failures", Join({Error::New("node-b: unreachable"), invalid}), 2},
  };
  for (const Case& c : cases) EXPECT_EQ(ExitStatus(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace nimb::process
