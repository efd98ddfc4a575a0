/*
 * Works out how the machine table fits a given width, and turns samples and text into strings that
 * fit their place. NaturalWidths measures the visible rows, then ChooseLayout takes those widths
 * and gives up the sparklines first and whole columns after that. Sparkline and ClipToColumns
 * produce text for drawing, and ColumnsOf counts characters instead of bytes. No state is kept
 * between calls.
 */
#include "src/cli/dashboard_layout.h"

#include <algorithm>
#include <cmath>

namespace nimb::cli::dashboard {
namespace {

// The columns given up first when the terminal is narrow, in that order.
constexpr Column kDropOrder[] = {Column::kK3s,  Column::kDisk,   Column::kLoad, Column::kAge,
                                 Column::kNode, Column::kMemory, Column::kCpu,  Column::kContext};

constexpr const char* kGlyphs[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};

int TotalWidth(const Layout& layout) {
  int total = 0;
  for (const PlacedColumn& placed : layout.columns) {
    total += placed.width;
    if (layout.sparklines && (placed.column == Column::kCpu || placed.column == Column::kMemory)) {
      total += 1 + kSparklineWidth;
    }
  }
  return total + kColumnGap * std::max<int>(0, static_cast<int>(layout.columns.size()) - 1);
}

}  // namespace

ColumnWidths NaturalWidths(const std::vector<MachineRow>& rows, const std::vector<size_t>& order,
                           bool with_context, absl::Time now) {
  ColumnWidths widths{};
  for (int c = 0; c < kColumnCount; ++c) {
    const Column column = static_cast<Column>(c);
    // The width stays 0, which ChooseLayout reads as a column that is not shown.
    if (column == Column::kContext && !with_context) continue;
    size_t width = ColumnTitle(column).size();
    for (size_t i : order) width = std::max(width, CellText(rows[i], column, now).size());
    widths[c] = static_cast<int>(width);
  }
  return widths;
}

Layout ChooseLayout(const ColumnWidths& widths, int screen_width) {
  Layout layout{.columns = {}, .sparklines = true};
  for (int c = 0; c < kColumnCount; ++c) {
    if (widths[c] > 0) layout.columns.push_back({static_cast<Column>(c), widths[c]});
  }
  if (TotalWidth(layout) <= screen_width) return layout;
  layout.sparklines = false;
  for (Column dropped : kDropOrder) {
    // Tested before each drop, so losing the sparklines alone may be enough. Columns outside
    // kDropOrder stay even when the rest is still too wide.
    if (TotalWidth(layout) <= screen_width) break;
    std::erase_if(layout.columns, [&](const PlacedColumn& p) { return p.column == dropped; });
  }
  return layout;
}

std::string Sparkline(const std::deque<double>& percentages, int width) {
  const size_t glyphs = static_cast<size_t>(std::max(0, width));
  const size_t samples = percentages.size();
  std::string line(glyphs > samples ? glyphs - samples : 0, ' ');
  const size_t drawn = std::min(glyphs, samples);
  for (size_t g = 0; g < drawn; ++g) {
    // Samples [begin, end) make glyph g; with fewer samples than glyphs
    // each glyph is one of the latest samples.
    size_t begin = samples > glyphs ? g * samples / glyphs : samples - drawn + g;
    size_t end = samples > glyphs ? (g + 1) * samples / glyphs : begin + 1;
    double peak = *std::max_element(percentages.begin() + begin, percentages.begin() + end);
    if (std::isnan(peak)) {
      line += ' ';
      continue;
    }
    // A peak of 50 gives level 4. A peak of 100 gives 8, one past the last glyph, hence the min
    // below.
    int level = static_cast<int>(std::clamp(peak, 0.0, 100.0) * 8 / 100);
    line += kGlyphs[std::min(level, 7)];
  }
  return line;
}

int ColumnsOf(std::string_view text) {
  // Every byte but a UTF-8 continuation byte starts a character.
  return static_cast<int>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string ClipToColumns(std::string_view text, int columns) {
  if (columns <= 0) return "";
  size_t end = 0;
  for (int taken = 0; end < text.size(); ++end) {
    // The break comes at the lead byte of the first character too many, so the continuation bytes
    // of the last kept one stay with it.
    if ((text[end] & 0xC0) != 0x80 && taken++ == columns) break;
  }
  return std::string(text.substr(0, end));
}

}  // namespace nimb::cli::dashboard
