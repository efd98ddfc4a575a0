// How output names a target. The results of one client context name each
// target by itself, as they always have; results that span several
// contexts name it "CONTEXT/TARGET" and their tables lead with a CONTEXT
// column, since the same address may be a target of two contexts.
//
// Thread-safety: pure functions over finished results.
#ifndef NIMB_OUTPUT_TARGET_NAMES_H_
#define NIMB_OUTPUT_TARGET_NAMES_H_

#include <algorithm>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "src/client/fan_out.h"

namespace nimb::output {

// Whether the results come from more than one context. Every selected
// context has targets, so this holds exactly when several were selected.
template <class T>
bool SpansContexts(const std::vector<client::TargetResult<T>>& results) {
  return std::ranges::any_of(results, [&](const client::TargetResult<T>& result) {
    return result.context != results.front().context;
  });
}

// "context/target" when `several` contexts are shown, else the target.
inline std::string TargetName(const std::string& context, const std::string& target, bool several) {
  return several ? absl::StrCat(context, "/", target) : target;
}

}  // namespace nimb::output

#endif  // NIMB_OUTPUT_TARGET_NAMES_H_
