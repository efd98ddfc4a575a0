/*
 * Runs the dashboard as one loop on the calling thread: read input, copy newer data from the feed
 * and the open detail, apply the key, draw. Version counters tell whether either source has
 * changed since its last copy, so unchanged data is not copied again. Run starts the feed before
 * it opens the screen, and Show returns success on quit or when the context ends.
 */
#include "src/dashboard/dashboard.h"

#include <memory>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/time/clock.h"
#include "src/dashboard/detail.h"
#include "src/dashboard/feed.h"
#include "src/dashboard/screen.h"
#include "src/dashboard/view.h"
#include "src/output/cells.h"
#include "src/output/target_names.h"

namespace nimb::dashboard {
namespace {

// Changes arriving faster than this are drawn together.
constexpr absl::Duration kFrameInterval = absl::Milliseconds(250);
// Ages are whole seconds: the view is drawn at least this often.
constexpr absl::Duration kAgeRefresh = absl::Seconds(1);

Error Show(const Context& ctx, Feed& feed, client::Fleet& fleet, Screen& screen,
           const Options& options) {
  // A row's index also picks its target here, so the order of the targets must stay that of the
  // feed's rows.
  const std::vector<client::ContextTarget> targets = fleet.Targets();  // parallel to the rows
  View view(feed.WithContext(), options.interval);
  uint64_t shown_version = 0;
  view.SetRows(feed.Snapshot(&shown_version), absl::Now());
  std::unique_ptr<Detail> detail;
  // The feed lets go of the detail before the detail goes.
  absl::Cleanup unfocus = [&feed] { feed.Focus(std::nullopt); };
  DetailData detail_data;
  uint64_t shown_detail_version = 0;
  // With the infinite past as the last drawing time, the first pass counts as due at once.
  absl::Time drawn = absl::InfinitePast();
  for (bool redraw = true; !ctx.Done();) {
    const Input input = screen.Read();
    const absl::Time now = absl::Now();
    // Pausing holds back new data only; keys and the age refresh still cause drawing.
    const bool frame_due = !view.paused() && now - drawn >= kFrameInterval;
    if (frame_due && feed.Version() != shown_version) {
      view.SetRows(feed.Snapshot(&shown_version), now);
      redraw = true;
    }
    if (frame_due && detail && detail->Version() != shown_detail_version) {
      detail_data = detail->Snapshot(&shown_detail_version);
      redraw = true;
    }
    // With nothing new, a view drawn 0.4s ago is left alone, and one drawn 1s ago is drawn again.
    // A key does not wait for the 250ms frame.
    redraw = redraw || input.any || now - drawn >= kAgeRefresh;
    if (!redraw) continue;
    view.Refresh(now);
    view.Resize(screen.TableHeight());
    switch (input.key ? view.Press(*input.key) : KeyAction::kStay) {
      case KeyAction::kQuit:
        return Error();
      case KeyAction::kOpenDetail: {
        // The selection is a position in the displayed order, which `order()` maps to the index
        // that rows, targets and the feed share.
        const size_t index = view.order()[view.selected()];
        const MachineRow& row = view.rows()[index];
        detail = std::make_unique<Detail>(
            ctx, fleet, targets[index],
            output::PrintableCell(output::TargetName(row.context, row.target, feed.WithContext())));
        // The callback holds a plain reference to the detail, so the focus must be cleared before
        // the detail is destroyed.
        feed.Focus(index, [&detail = *detail](const auto& k3s) { detail.K3sAnswered(k3s); });
        // Copied at once, so that this pass draws the new machine rather than the data of the one
        // shown before.
        detail_data = detail->Snapshot(&shown_detail_version);
        break;
      }
      case KeyAction::kCloseDetail:
        // This order matters: resetting the detail first would leave the feed with a callback into
        // a destroyed object.
        feed.Focus(std::nullopt);
        detail.reset();
        break;
      case KeyAction::kNextLog:
        detail->NextLog();
        detail_data = detail->Snapshot(&shown_detail_version);
        break;
      case KeyAction::kStay:
        break;
    }
    if (detail) {
      screen.DrawDetail(view, detail_data);
    } else {
      screen.DrawList(view, view.now());
    }
    // Uses the time taken after reading input, so the time spent drawing counts towards the next
    // frame.
    drawn = now;
    redraw = false;
  }
  return Error();
}

}  // namespace

Error Run(const Context& ctx, client::Fleet& fleet, const Options& options) {
  Feed feed(fleet, options.interval, options.parallel);
  feed.Start(ctx);
  Expected<std::unique_ptr<Screen>> screen =
      Screen::Open({.interval = options.interval, .color = options.color});
  if (!screen) return screen.error();
  return Show(ctx, feed, fleet, **screen, options);
}

}  // namespace nimb::dashboard
