// UnifiedDiff compares two texts line by line and renders the difference in
// the unified format: "--- old" and "+++ new" headers, then hunks headed
// "@@ -a,b +c,d @@" with up to three lines of unchanged context around each
// change.
//
// Thread-safety: a pure function.
#ifndef NIMB_BASE_UNIFIED_DIFF_H_
#define NIMB_BASE_UNIFIED_DIFF_H_

#include <string>
#include <string_view>

namespace nimb {

// The empty text when the texts are equal. A last line without a line break
// is compared and shown as if it had one.
std::string UnifiedDiff(std::string_view old_text, std::string_view new_text,
                        std::string_view old_name, std::string_view new_name);

}  // namespace nimb

#endif  // NIMB_BASE_UNIFIED_DIFF_H_
