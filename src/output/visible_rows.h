// How a table of machines that is taller than the screen is cut: the rows
// that fit and a last line that counts the others, shared by every view
// that redraws a table in place.
//
// Thread-safety: pure functions.
#ifndef NIMB_OUTPUT_VISIBLE_ROWS_H_
#define NIMB_OUTPUT_VISIBLE_ROWS_H_

#include <cstddef>
#include <string>

namespace nimb::output {

// How many of `rows` table rows `lines` screen lines show: every row when
// they fit; otherwise one row fewer than the lines, the last line left for
// MoreMachines of the rest, so at least two rows are hidden (a single one
// would fit in place of the count).
size_t RowsShown(size_t rows, size_t lines);

// "… 3 more machines": the line that counts the `hidden` rows.
std::string MoreMachines(size_t hidden);

}  // namespace nimb::output

#endif  // NIMB_OUTPUT_VISIBLE_ROWS_H_
