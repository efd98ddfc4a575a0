#include "src/output/progress.h"

#include "absl/strings/str_cat.h"

namespace nimb::output {
namespace {

// Carriage return back to the line's start; "erase to end of line" clears
// what an earlier drawing left there.
constexpr char kEraseLine[] = "\r\x1b[K";

}  // namespace

ProgressLine::ProgressLine(std::ostream* terminal, std::string label, size_t total)
    : ProgressLine(terminal, [this, label = std::move(label), total] {
        return absl::StrCat(label, ": ", answered_.load(std::memory_order_relaxed), "/", total,
                            " machines answered");
      }) {}

ProgressLine::ProgressLine(std::ostream* terminal, std::function<std::string()> text)
    : terminal_(terminal), text_(std::move(text)) {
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
  std::string drawn;
  do {
    std::string text = text_();
    if (text != drawn) {
      *terminal_ << kEraseLine << text << std::flush;
      drawn = std::move(text);
    }
  } while (!stopped_within(kRedrawInterval));
  *terminal_ << kEraseLine << std::flush;
}

}  // namespace nimb::output
