/*
 * Reads kernel log records from a non-blocking descriptor, returns the last of them and, given a
 * follower, goes on reading on a thread. Open drains what is ready into the tail, then hands the
 * same descriptor to the subscription, which continues where the tail ended. Destroying the
 * subscription stops and joins the thread.
 */
#include "src/nimbdsim/kernel_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "src/base/system_error.h"

namespace nimb::nimbdsim {
namespace {

// A record is at most about 1 KiB of text plus its continuation lines; a
// read with a smaller buffer fails with EINVAL.
constexpr size_t kRecordBufferSize = 16384;

absl::Time BootTime() {
  timespec monotonic{};
  clock_gettime(CLOCK_MONOTONIC, &monotonic);
  // The wall-clock moment at which the monotonic clock stood at zero. Open takes it once, so later
  // steps of the wall clock do not change the spacing of that log's records.
  return absl::Now() - absl::DurationFromTimespec(monotonic);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  // The source is left with -1, so only the last owner closes the descriptor.
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads every record that is ready now and passes each parsed one to `sink`.
template <class Sink>
void ReadReadyRecords(int fd, absl::Time boot_time, Sink&& sink) {
  // The loop ends through EAGAIN, so `fd` must be non-blocking; a blocking one would hold the
  // caller here.
  std::string buffer(kRecordBufferSize, '\0');
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EPIPE)) continue;  // EPIPE: records were overwritten
    if (n <= 0) return;                                         // EAGAIN: nothing more for now
    if (auto record =
            ParseKernelRecord(std::string_view(buffer.data(), static_cast<size_t>(n)), boot_time)) {
      sink(std::move(*record));
    }
  }
}

class KernelLogSubscription final : public LogSubscription {
 public:
  KernelLogSubscription(FileDescriptor kmsg, absl::Time boot_time, LogFollower follower)
      : kmsg_(std::move(kmsg)), wake_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread(
        [this, boot_time, follower = std::move(follower)] { Follow(boot_time, follower); });
  }
  ~KernelLogSubscription() override {
    // Set before the wake-up so that the woken thread sees it. After the join the follower is not
    // called again. The follower must not destroy the subscription itself, as its thread would
    // then join itself.
    stopping_ = true;
    const uint64_t one = 1;
    // Without the wake-up the reader still stops at its next poll timeout.
    [[maybe_unused]] ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  void Follow(absl::Time boot_time, const LogFollower& follower) {
    while (!stopping_) {
      // A negative descriptor (no eventfd) is skipped by poll.
      pollfd fds[2] = {{kmsg_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, 500) < 0 && errno != EINTR) return;
      if (stopping_) return;
      // POLLERR only says that unread records were overwritten; the next
      // read skips ahead.
      if (fds[0].revents & (POLLIN | POLLERR)) {
        ReadReadyRecords(kmsg_.get(), boot_time, follower);
      }
      // Checked after the read, so that records still ready are delivered before the thread ends.
      if (fds[0].revents & (POLLHUP | POLLNVAL)) return;
    }
  }

  FileDescriptor kmsg_;
  FileDescriptor wake_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

std::optional<LogRecord> ParseKernelRecord(std::string_view record, absl::Time boot_time) {
  const size_t semicolon = record.find(';');
  if (semicolon == std::string_view::npos) return std::nullopt;
  const std::string_view header = record.substr(0, semicolon);
  std::vector<absl::string_view> prefix =
      absl::StrSplit(absl::string_view(header.data(), header.size()), ',');
  uint64_t micros = 0;
  // The third prefix field is the time since boot in microseconds: 1234567 is printed as 1.234567
  // seconds.
  if (prefix.size() < 4 || !absl::SimpleAtoi(prefix[2], &micros)) return std::nullopt;
  std::string_view text = record.substr(semicolon + 1);
  // Continuation lines are dropped; without a newline, find returns npos and the whole text stays.
  text = text.substr(0, text.find('\n'));
  return LogRecord{
      .time = boot_time + absl::Microseconds(static_cast<int64_t>(micros)),
      .text = absl::StrFormat("[%5d.%06d] %s", micros / 1000000, micros % 1000000, text)};
}

Expected<OpenedLog> KernelLog::Open(size_t lines, LogFollower follower) {
  FileDescriptor kmsg(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (kmsg.get() < 0) return Unexpected(PathError("open", path_, errno));
  const absl::Time boot_time = BootTime();
  std::deque<LogRecord> tail;
  // Either branch leaves the descriptor behind the records that were ready, so a follower gets
  // only what comes after the tail.
  if (lines > 0) {
    ReadReadyRecords(kmsg.get(), boot_time, [&](LogRecord record) {
      // Reading starts at the oldest record, so the front is dropped to keep the newest: with
      // `lines` 2, records A, B, C leave B, C.
      if (tail.size() == lines) tail.pop_front();
      tail.push_back(std::move(record));
    });
  } else if (::lseek(kmsg.get(), 0, SEEK_END) < 0) {
    return Unexpected(PathError("seek", path_, errno));
  }
  OpenedLog opened;
  opened.tail.assign(std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
  if (follower) {
    opened.following =
        std::make_unique<KernelLogSubscription>(std::move(kmsg), boot_time, std::move(follower));
  }
  return opened;
}

}  // namespace nimb::nimbdsim
