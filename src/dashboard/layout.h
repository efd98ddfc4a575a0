// How the dashboard's table fits a terminal's width: which columns are
// drawn, how wide each is, and whether CPU and MEMORY carry sparklines. A
// row never wraps: a narrow terminal first loses the sparklines, then the
// least important columns, and the view clips whatever is still too wide.
//
// Thread-safety: plain values and pure functions.
#ifndef NIMB_DASHBOARD_LAYOUT_H_
#define NIMB_DASHBOARD_LAYOUT_H_

#include <array>
#include <deque>
#include <string>
#include <vector>

#include "src/dashboard/rows.h"

namespace nimb::dashboard {

// Blanks between two columns.
inline constexpr int kColumnGap = 2;
// Glyphs in a sparkline, and the blank before it.
inline constexpr int kSparklineWidth = 12;

struct PlacedColumn {
  Column column;
  int width;  // of the text alone, sparkline excluded
};

struct Layout {
  std::vector<PlacedColumn> columns;
  bool sparklines = false;
};

// Each column's widest text, its title included; zero for a column not to
// draw at all (CONTEXT with a single context).
using ColumnWidths = std::array<int, kColumnCount>;

// The widest texts of `rows` (given by `order`) at `now`.
ColumnWidths NaturalWidths(const std::vector<MachineRow>& rows, const std::vector<size_t>& order,
                           bool with_context, absl::Time now);

// The columns of `widths` that fit `screen_width`, with sparklines when
// they fit too. TARGET, STAGE and READY are always kept.
Layout ChooseLayout(const ColumnWidths& widths, int screen_width);

// `width` glyphs from ▁ (0 %) to █ (100 %) for `percentages`, oldest
// first: the latest `width` samples, or with more samples than glyphs the
// highest of each of `width` equal runs, so that a short peak still shows.
// Fewer samples than glyphs leave blanks on the left.
std::string Sparkline(const std::deque<double>& percentages, int width);

// The longest start of the UTF-8 `text` that takes at most `columns`
// terminal columns, as the locale's wcwidth counts them (the sparklines and
// the cells are one column a character; log lines may be wider).
std::string ClipToColumns(std::string_view text, int columns);

// How many columns ClipToColumns counts in `text`.
int ColumnsOf(std::string_view text);

}  // namespace nimb::dashboard

#endif  // NIMB_DASHBOARD_LAYOUT_H_
