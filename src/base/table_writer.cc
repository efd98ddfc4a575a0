#include "src/base/table_writer.h"

#include "src/base/output.h"
#include "src/base/text.h"

namespace nimb {
namespace {
constexpr size_t kPadding = 2;
}  // namespace

void TableWriter::Write(std::string_view text) {
  for (char c : text) {
    if (c == '\t' || c == '\n') {
      size_t width = RuneCount(cell_);
      lines_.back().push_back(Cell{std::move(cell_), width});
      cell_.clear();
      if (c == '\n') lines_.emplace_back();
    } else {
      cell_ += c;
    }
  }
}

// Column blocks: for the current column, each maximal run of lines that have
// a cell in it shares one width; nested columns are laid out recursively
// within that run.
void TableWriter::Format(std::string& out, size_t line0, size_t line1) {
  size_t column = widths_.size();
  for (size_t row = line0; row < line1; ++row) {
    if (column + 1 >= lines_[row].size()) continue;
    WriteLines(out, line0, row);
    line0 = row;
    size_t width = 0;
    for (; row < line1; ++row) {
      const Line& line = lines_[row];
      if (column + 1 >= line.size()) break;
      width = std::max(width, line[column].width + kPadding);
    }
    widths_.push_back(width);
    Format(out, line0, row);
    widths_.pop_back();
    line0 = row;
  }
  WriteLines(out, line0, line1);
}

void TableWriter::WriteLines(std::string& out, size_t line0, size_t line1) {
  for (size_t row = line0; row < line1; ++row) {
    const Line& line = lines_[row];
    for (size_t j = 0; j < line.size(); ++j) {
      out += line[j].text;
      if (j < widths_.size()) out.append(widths_[j] - line[j].width, ' ');
    }
    if (row + 1 < lines_.size()) out += '\n';
  }
}

Error TableWriter::Flush() {
  // A pending partial line is emitted without a line break.
  if (!cell_.empty()) {
    size_t width = RuneCount(cell_);
    lines_.back().push_back(Cell{std::move(cell_), width});
    cell_.clear();
  }
  std::string text;
  Format(text, 0, lines_.size());
  lines_.assign(1, Line{});
  return WriteTo(out_, text);
}

}  // namespace nimb
