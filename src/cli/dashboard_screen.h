// The dashboard's full-screen view on ncursesw: the header with the state
// counts, the table of machines fitted to the terminal's width, the key
// line, and the keys that move, filter, sort and pause it; or the detail
// view of one machine. Frames are drawn
// into ncurses' back buffer and sent to the terminal once (doupdate), so a
// frame never flickers. The terminal is restored on every way out.
//
// Thread-safety: runs on the command's thread only; it reads the feed's
// snapshots, which the feed's threads fill.
#ifndef NIMB_CLI_DASHBOARD_SCREEN_H_
#define NIMB_CLI_DASHBOARD_SCREEN_H_

#include "absl/time/time.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/cli/dashboard_feed.h"
#include "src/client/fleet.h"

namespace nimb::cli::dashboard {

struct ScreenOptions {
  absl::Duration interval;  // of the metrics, for the header and staleness
  bool color = true;        // false: bold and reverse video only
};

// Shows `feed` on the terminal of standard output until `q`, Ctrl-C or the
// end of `ctx` (a termination signal); each is a success.
// Enter opens the selected machine's detail, gathered from `fleet` (the
// feed's, in the same target order).
Error RunScreen(const Context& ctx, const Feed& feed, client::Fleet& fleet,
                const ScreenOptions& options);

}  // namespace nimb::cli::dashboard

#endif  // NIMB_CLI_DASHBOARD_SCREEN_H_
