// What tests expect of nimbctl's human-readable output: a table laid out
// as nimbctl lays it out, and the failure line printed for one target.
//
// Thread-safety: pure functions.
#ifndef NIMB_TESTING_OUTPUT_LINES_H_
#define NIMB_TESTING_OUTPUT_LINES_H_

#include <string>
#include <vector>

namespace nimb::testing {

// A table from its header and rows as tab-separated cells.
std::string Table(const std::vector<std::string>& lines);

// The line of `err` that starts with "`target`: ", or "" if none does.
std::string FailureLine(const std::string& err, const std::string& target);

}  // namespace nimb::testing

#endif  // NIMB_TESTING_OUTPUT_LINES_H_
