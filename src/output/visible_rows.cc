/*
 * Cuts a tall table to the screen: 10 rows on 4 lines show 3 and count 7.
 */
#include "src/output/visible_rows.h"

#include "absl/strings/str_cat.h"

namespace nimb::output {

size_t RowsShown(size_t rows, size_t lines) {
  if (rows <= lines) return rows;
  return lines == 0 ? 0 : lines - 1;
}

std::string MoreMachines(size_t hidden) { return absl::StrCat("… ", hidden, " more machines"); }

}  // namespace nimb::output
