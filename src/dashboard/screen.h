// The dashboard's terminal, on ncursesw: the terminal's keys mapped to
// the view's, and the frames drawn from the view's state: the header with
// the state counts, the table of machines fitted to the terminal's width
// and height, the key line; or the detail of one machine; or the keys.
// Frames are drawn into ncurses' back buffer and sent to the terminal
// once (doupdate), so a frame never flickers. The terminal is restored
// when the screen is destroyed, on every way out.
//
// Thread-safety: one screen per process, used from one thread.
#ifndef NIMB_DASHBOARD_SCREEN_H_
#define NIMB_DASHBOARD_SCREEN_H_

#include <cstddef>
#include <memory>
#include <optional>

#include "absl/time/time.h"
#include "src/base/error.h"
#include "src/dashboard/detail_lines.h"
#include "src/dashboard/view.h"

namespace nimb::dashboard {

struct ScreenOptions {
  absl::Duration interval;  // of the metrics, for the header and staleness
  bool color = true;        // false: bold and reverse video only
};

// What the terminal sent within one wait for a key.
struct Input {
  bool any = false;        // something arrived, even a key the view ignores
  bool resized = false;    // the terminal changed its size
  std::optional<Key> key;  // a key the view knows
};

class Screen {
 public:
  // Takes over the terminal of standard output.
  static Expected<std::unique_ptr<Screen>> Open(const ScreenOptions& options);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Waits a short while for the next key.
  Input Read();

  // The lines the table of machines has room for.
  size_t TableHeight() const;

  void DrawList(const View& view, absl::Time now);
  void DrawDetail(const View& view, const DetailData& data);

 private:
  struct Handle;
  explicit Screen(std::unique_ptr<Handle> handle, const ScreenOptions& options);
  std::unique_ptr<Handle> handle_;
  const ScreenOptions options_;
};

}  // namespace nimb::dashboard

#endif  // NIMB_DASHBOARD_SCREEN_H_
