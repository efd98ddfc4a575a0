/*
 * Registers --parallel, with the same two constants giving the limits and the range shown in the
 * help.
 */
#include "src/runner/parallel_flag.h"

#include "absl/strings/str_cat.h"

namespace nimb::runner {

// The view is read only while the help is built, so it need not outlive the call.
void AddParallelFlag(commandtree::Command& cmd, int* parallel, std::string_view per_machine) {
  constexpr int kMin = 1, kMax = 256;
  cmd.AddFlag(parallel,
              {.name = "parallel",
               .help = absl::StrCat("how many machines to ",
                                    absl::string_view(per_machine.data(), per_machine.size()),
                                    " at once (", kMin, " to ", kMax, ")"),
               .default_value = 4,
               .min = kMin,
               .max = kMax});
}

}  // namespace nimb::runner
