#include "src/cli/followed_output.h"

#include <chrono>
#include <utility>

#include "src/base/output.h"

namespace nimb::cli {

FollowedOutput::FollowedOutput(std::ostream& out, std::ostream& err, CancelFunc stop)
    : out_(out), err_(err), stop_(std::move(stop)), writer_([this] { Write(); }) {}

FollowedOutput::~FollowedOutput() { (void)Close(); }

void FollowedOutput::Add(std::ostream& stream, std::string_view text) {
  std::lock_guard lock(mu_);
  if (failed_) return;
  if (!queued_.empty() && queued_.back().stream == &stream) {
    queued_.back().text.append(text);
  } else {
    queued_.push_back({&stream, std::string(text)});
  }
  // Only a writer waiting for text needs waking, and only once.
  if (std::exchange(idle_, false)) added_.notify_one();
}

Error FollowedOutput::Close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    added_.notify_one();
  }
  if (writer_.joinable()) writer_.join();
  std::lock_guard lock(mu_);
  return failed_;
}

void FollowedOutput::Write() {
  std::unique_lock lock(mu_);
  auto last_write = std::chrono::steady_clock::time_point::min();
  while (true) {
    idle_ = queued_.empty();
    added_.wait(lock, [this] { return !queued_.empty() || closing_; });
    idle_ = false;
    if (queued_.empty()) return;
    // What arrives within the gathering time of the last write goes out
    // with the next one; a lone line after a quiet spell goes out at once.
    added_.wait_until(lock, last_write + kGathering, [this] { return closing_; });
    std::vector<Chunk> chunks = std::exchange(queued_, {});
    lock.unlock();
    Error err;
    for (const Chunk& chunk : chunks) {
      err = WriteTo(*chunk.stream, chunk.text);
      if (err) break;
    }
    if (err) stop_();
    last_write = std::chrono::steady_clock::now();
    lock.lock();
    if (err) {
      failed_ = err;
      queued_.clear();
    }
  }
}

}  // namespace nimb::cli
