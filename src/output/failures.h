// How a fanned-out command reports its failed targets: the code and message
// of a target's failure, and its line "target: Code: message" on standard
// error ("context/target: ..." when the results span several contexts).
//
// Thread-safety: pure functions over finished results.
#ifndef NIMB_OUTPUT_FAILURES_H_
#define NIMB_OUTPUT_FAILURES_H_

#include <ostream>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/base/output.h"
#include "src/base/rpc_status.h"
#include "src/client/fan_out.h"
#include "src/output/cells.h"
#include "src/output/target_names.h"

namespace nimb::output {

// The code and message a failure line shows for `err`.
RpcStatus FailureStatus(const Error& err);

// "Code: message" of FailureStatus, the message cleaned as a cell.
std::string FailureText(const Error& err);

// One "target: Code: message" line per failed target on `err`; returns the
// failures joined, each as "target: error", or the first write error. The
// target is named as TargetName does.
template <class T>
Error WriteTargetErrors(std::ostream& err, const std::vector<client::TargetResult<T>>& results) {
  const bool several = SpansContexts(results);
  std::vector<Error> failures;
  for (const client::TargetResult<T>& result : results) {
    if (!result.err) continue;
    const std::string name = TargetName(result.context, result.target, several);
    if (Error write_err =
            WriteTo(err, PrintableCell(name) + ": " + FailureText(result.err) + "\n")) {
      return write_err;
    }
    failures.push_back(Error::Wrap(name, result.err));
  }
  return Join(std::move(failures));
}

// The closing line of a fan-out over `total` targets on a terminal:
// "3 of 120 machines failed: Unavailable 2, DeadlineExceeded 1" with a line
// break, the codes by count, most first, then by name; empty when nothing
// failed or there was only one target.
std::string FailureSummary(const std::vector<Error>& failures, size_t total);

template <class T>
std::string FailureSummary(const std::vector<client::TargetResult<T>>& results) {
  std::vector<Error> failures;
  for (const client::TargetResult<T>& result : results) {
    if (result.err) failures.push_back(result.err);
  }
  return FailureSummary(failures, results.size());
}

}  // namespace nimb::output

#endif  // NIMB_OUTPUT_FAILURES_H_
