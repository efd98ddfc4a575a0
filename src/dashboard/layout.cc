#include "src/dashboard/layout.h"

#include <algorithm>
#include <cmath>
#include <cwchar>

namespace nimb::dashboard {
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
    int level = static_cast<int>(std::clamp(peak, 0.0, 100.0) * 8 / 100);
    line += kGlyphs[std::min(level, 7)];
  }
  return line;
}

namespace {

struct Glyph {
  size_t bytes;
  int columns;
};

// The character that `text` starts with. Its width is wcwidth's in the
// terminal's locale (two for most CJK, none for a combining mark); a
// character that wcwidth does not know, or the locale cannot tell, is taken
// as one column. Decoded by hand: the C locale's mbrtowc knows no UTF-8.
Glyph FirstGlyph(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  const size_t length = lead < 0x80    ? 1
                        : lead >= 0xF0 ? 4
                        : lead >= 0xE0 ? 3
                        : lead >= 0xC0 ? 2
                                       : 1;
  size_t bytes = 1;
  char32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (; bytes < length && bytes < text.size() && (text[bytes] & 0xC0) == 0x80; ++bytes) {
    code = (code << 6) | (text[bytes] & 0x3F);
  }
  if (bytes != length) return {bytes, 1};
  const int columns = ::wcwidth(static_cast<wchar_t>(code));
  return {bytes, columns < 0 ? 1 : columns};
}

}  // namespace

int ColumnsOf(std::string_view text) {
  int columns = 0;
  for (size_t at = 0; at < text.size();) {
    const Glyph glyph = FirstGlyph(text.substr(at));
    columns += glyph.columns;
    at += glyph.bytes;
  }
  return columns;
}

std::string ClipToColumns(std::string_view text, int columns) {
  size_t end = 0;
  for (int taken = 0; end < text.size();) {
    const Glyph glyph = FirstGlyph(text.substr(end));
    if (taken + glyph.columns > columns) break;
    taken += glyph.columns;
    end += glyph.bytes;
  }
  return std::string(text.substr(0, end));
}

}  // namespace nimb::dashboard
