// `nimbctl dashboard` apart from its command: every target of a fleet
// live on a full-screen view until q, Ctrl-C or a termination signal. The
// feed gathers the rows, the view keeps what the user chose, the screen
// draws it; Enter opens one machine's detail.
//
// Thread-safety: Run blocks the calling thread, which draws; the feed and
// the detail gather on gRPC's threads.
#ifndef NIMB_DASHBOARD_DASHBOARD_H_
#define NIMB_DASHBOARD_DASHBOARD_H_

#include "absl/time/time.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/client/fleet.h"

namespace nimb::dashboard {

struct Options {
  absl::Duration interval;  // of the metrics (at least 1s)
  int parallel = 4;         // periodic calls in flight at most
  bool color = true;        // false: bold and reverse video only
};

// Shows every target of `fleet` on the terminal of standard output until
// `q`, Ctrl-C or the end of `ctx`; each is a success.
Error Run(const Context& ctx, client::Fleet& fleet, const Options& options);

}  // namespace nimb::dashboard

#endif  // NIMB_DASHBOARD_DASHBOARD_H_
