/*
 * Lays out tab-separated lines with the shared TableWriter, and picks one target's failure line
 * out of error text.
 */
#include "src/testing/output_lines.h"

#include <sstream>

#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "src/base/table_writer.h"

namespace nimb::testing {

std::string Table(const std::vector<std::string>& lines) {
  std::ostringstream out;
  TableWriter table(out);
  for (const std::string& line : lines) table.Write(line + "\n");
  (void)table.Flush();  // into a string: cannot fail
  return out.str();
}

std::string FailureLine(const std::string& err, const std::string& target) {
  for (absl::string_view line : absl::StrSplit(err, '\n')) {
    // The colon and space keep node-a from matching a line about node-ab; the first match wins.
    if (absl::StartsWith(line, target + ": ")) return std::string(line);
  }
  return "";
}

}  // namespace nimb::testing
