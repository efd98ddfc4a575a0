// ProgressLine shows how far a fan-out has got on a terminal: once the
// fan-out has run for a second, one line such as
// "status: 137/1000 machines answered", redrawn in place at most ten times a
// second and erased when the line is stopped, so that the table that follows
// starts on a clean line. A command with more to say than the answers
// gives the line's text itself. Without a terminal it writes nothing at all.
//
// Thread-safety: Answered may be called from any thread; the stream is
// written only by the line's own thread, which Stop (or the destructor)
// joins, so the owner must not write to it in between.
#ifndef NIMB_OUTPUT_PROGRESS_H_
#define NIMB_OUTPUT_PROGRESS_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "absl/time/time.h"

namespace nimb::output {

class ProgressLine {
 public:
  // Draws on `terminal` when it is not null.
  ProgressLine(std::ostream* terminal, std::string label, size_t total);
  // Draws `text()`, asked anew at every redraw (on the line's own thread).
  ProgressLine(std::ostream* terminal, std::function<std::string()> text);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // One more target has its answer (or its failure).
  void Answered() { answered_.fetch_add(1, std::memory_order_relaxed); }

  // Erases the line if it was drawn; nothing is drawn afterwards.
  void Stop();

 private:
  void Draw();

  static constexpr absl::Duration kQuietPeriod = absl::Seconds(1);
  static constexpr absl::Duration kRedrawInterval = absl::Milliseconds(100);

  std::ostream* const terminal_;
  std::atomic<size_t> answered_{0};
  const std::function<std::string()> text_;
  std::mutex mu_;
  std::condition_variable stop_requested_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace nimb::output

#endif  // NIMB_OUTPUT_PROGRESS_H_
