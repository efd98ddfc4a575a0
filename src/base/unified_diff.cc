// None of the libraries this project builds on offers a line diff (the one
// inside GoogleTest is internal to its assertions), so this is a small one:
// the longest common subsequence of lines between the common head and tail.
#include "src/base/unified_diff.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "absl/strings/str_cat.h"

namespace nimb {
namespace {

constexpr size_t kContext = 3;
// Above this many table cells the middle is shown as replaced wholesale:
// still a correct diff, only not the shortest, and never a huge table.
constexpr size_t kMaxTableCells = size_t{1} << 22;

enum class Op { kKeep, kRemove, kAdd };

struct Edit {
  Op op;
  size_t old_line;  // index into the old lines (kKeep, kRemove)
  size_t new_line;  // index into the new lines (kKeep, kAdd)
};

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(0, end));
    text.remove_prefix(std::min(text.size(), end + 1));
  }
  return lines;
}

// The edit script turning a[a0, a1) into b[b0, b1).
void DiffMiddle(const std::vector<std::string_view>& a, size_t a0, size_t a1,
                const std::vector<std::string_view>& b, size_t b0, size_t b1,
                std::vector<Edit>& edits) {
  const size_t n = a1 - a0, m = b1 - b0;
  if ((n + 1) * (m + 1) > kMaxTableCells) {
    for (size_t i = a0; i < a1; ++i) edits.push_back({Op::kRemove, i, b0});
    for (size_t j = b0; j < b1; ++j) edits.push_back({Op::kAdd, a1, j});
    return;
  }
  // lcs(i, j): length of the longest common subsequence of the suffixes
  // starting at a0 + i and b0 + j.
  std::vector<uint32_t> table((n + 1) * (m + 1), 0);
  auto lcs = [&](size_t i, size_t j) -> uint32_t& { return table[i * (m + 1) + j]; };
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      lcs(i, j) =
          a[a0 + i] == b[b0 + j] ? lcs(i + 1, j + 1) + 1 : std::max(lcs(i + 1, j), lcs(i, j + 1));
    }
  }
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[a0 + i] == b[b0 + j]) {
      edits.push_back({Op::kKeep, a0 + i++, b0 + j++});
    } else if (j == m || (i < n && lcs(i + 1, j) >= lcs(i, j + 1))) {
      edits.push_back({Op::kRemove, a0 + i++, b0 + j});
    } else {
      edits.push_back({Op::kAdd, a0 + i, b0 + j++});
    }
  }
}

// "start,count" with the conventions of the format: a count of one is
// left out, and an empty range names the line before it.
std::string Range(size_t start, size_t count) {
  if (count == 1) return absl::StrCat(start + 1);
  return absl::StrCat(count == 0 ? start : start + 1, ",", count);
}

}  // namespace

std::string UnifiedDiff(std::string_view old_text, std::string_view new_text,
                        std::string_view old_name, std::string_view new_name) {
  const std::vector<std::string_view> a = Lines(old_text), b = Lines(new_text);
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
    ++tail;
  }
  if (head == a.size() && head == b.size()) return "";

  std::vector<Edit> edits;
  for (size_t i = 0; i < head; ++i) edits.push_back({Op::kKeep, i, i});
  DiffMiddle(a, head, a.size() - tail, b, head, b.size() - tail, edits);
  for (size_t k = tail; k > 0; --k) edits.push_back({Op::kKeep, a.size() - k, b.size() - k});

  std::string out = "--- ";
  out.append(old_name).append("\n+++ ").append(new_name).append("\n");
  size_t next = 0;
  while (next < edits.size()) {
    // A hunk runs from the context before its first change to the context
    // after its last; changes closer than twice the context share a hunk.
    size_t first = next;
    while (first < edits.size() && edits[first].op == Op::kKeep) ++first;
    if (first == edits.size()) break;
    size_t last = first;
    for (size_t k = first; k < edits.size(); ++k) {
      if (edits[k].op != Op::kKeep) {
        last = k;
      } else if (k - last > 2 * kContext) {
        break;
      }
    }
    const size_t begin = first - std::min(first - next, kContext);
    const size_t end = std::min(edits.size(), last + 1 + kContext);
    size_t old_count = 0, new_count = 0;
    std::string body;
    for (size_t k = begin; k < end; ++k) {
      const Edit& e = edits[k];
      if (e.op != Op::kAdd) ++old_count;
      if (e.op != Op::kRemove) ++new_count;
      const char mark = e.op == Op::kKeep ? ' ' : e.op == Op::kRemove ? '-' : '+';
      body.append(1, mark).append(e.op == Op::kAdd ? b[e.new_line] : a[e.old_line]).append("\n");
    }
    absl::StrAppend(&out, "@@ -", Range(edits[begin].old_line, old_count), " +",
                    Range(edits[begin].new_line, new_count), " @@\n", body);
    next = end;
  }
  return out;
}

}  // namespace nimb
