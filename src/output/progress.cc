#include "src/output/progress.h"

namespace nimb::output {
namespace {

// Carriage return back to the line's start; "erase to end of line" clears
// what an earlier drawing left there.
constexpr char kEraseLine[] = "\r\x1b[K";

}  // namespace

ProgressLine::ProgressLine(std::ostream* terminal, std::string label, size_t total)
    : terminal_(terminal), label_(std::move(label)), total_(total) {
  if (terminal_ != nullptr) thread_ = std::thread([this] { Draw(); });
}

ProgressLine::~ProgressLine() { Stop(); }

void ProgressLine::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  stop_requested_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ProgressLine::Draw() {
  std::unique_lock<std::mutex> lock(mu_);
  auto stopped_within = [&](absl::Duration wait) {
    return stop_requested_.wait_for(lock, absl::ToChronoNanoseconds(wait),
                                    [&] { return stopping_; });
  };
  if (stopped_within(kQuietPeriod)) return;
  // The line is cosmetic: a failed write to the terminal is not the
  // command's failure, and the table's own write reports a broken stream.
  size_t drawn = total_ + 1;
  do {
    size_t answered = answered_.load(std::memory_order_relaxed);
    if (answered != drawn) {
      *terminal_ << kEraseLine << label_ << ": " << answered << "/" << total_
                 << " machines answered" << std::flush;
      drawn = answered;
    }
  } while (!stopped_within(kRedrawInterval));
  *terminal_ << kEraseLine << std::flush;
}

}  // namespace nimb::output
