// TableWriter lays out tab-separated cells in aligned columns, with blanks
// as padding: each tab-terminated cell belongs to a column that is as wide
// as its widest cell plus 2, counted in characters; the text after the last
// tab of a line is not aligned; empty columns are kept. Columns are computed
// over runs of consecutive lines that have a cell in that column, so a line
// with fewer cells ends the columns it lacks. Everything is held until Flush.
//
// Thread-safety: not thread-safe; one writer per table.
#ifndef NIMB_BASE_TABLE_WRITER_H_
#define NIMB_BASE_TABLE_WRITER_H_

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace nimb {

class TableWriter {
 public:
  explicit TableWriter(std::ostream& out) : out_(out) {}

  // Buffers text; lines end at '\n'. Never fails: output happens in Flush.
  void Write(std::string_view text);
  // Lays out and writes everything buffered so far, then forgets it.
  Error Flush();

 private:
  struct Cell {
    std::string text;
    size_t width = 0;
  };
  using Line = std::vector<Cell>;

  void Format(std::string& out, size_t line0, size_t line1);
  void WriteLines(std::string& out, size_t line0, size_t line1);

  std::ostream& out_;
  std::vector<Line> lines_{Line{}};
  std::string cell_;
  std::vector<size_t> widths_;
};

}  // namespace nimb

#endif  // NIMB_BASE_TABLE_WRITER_H_
