/*
 * Reads a descriptor into a buffer of fixed size while also polling an eventfd that a cancellation
 * callback signals. The callback is registered before the first poll, and an already cancelled
 * context signals at once, so no cancellation is missed. Every way out of the loop leads through
 * the removal of the callback.
 */
#include "src/base/cancellable_read.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "src/base/system_error.h"

namespace nimb {
namespace {

// An eventfd the cancellation callback signals. Shared with the callback,
// so that a cancellation racing the end of the read never writes to a
// closed (or reused) descriptor.
class WakeUp {
 public:
  WakeUp() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  WakeUp(const WakeUp&) = delete;
  WakeUp& operator=(const WakeUp&) = delete;
  ~WakeUp() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  void Signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }

 private:
  const int fd_;
};

}  // namespace

Expected<std::string> ReadUntilCancelled(const Context& ctx, int fd, size_t limit,
                                         const std::string& name) {
  auto wake_up = std::make_shared<WakeUp>();
  if (wake_up->fd() < 0) return Unexpected(PathError("eventfd", name, errno));
  const Context::CallbackId callback = ctx.OnCancel([wake_up] { wake_up->Signal(); });
  std::string data(limit, '\0');
  size_t used = 0;
  Error failure;
  while (used < limit) {
    pollfd waits[2] = {{fd, POLLIN, 0}, {wake_up->fd(), POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      failure = PathError("poll", name, errno);
      break;
    }
    // The wake-up is checked before the data, so cancellation wins when both are ready. The
    // context records its error before it runs callbacks, so Err() is already set here.
    if (waits[1].revents != 0) {
      failure = ctx.Err();
      break;
    }
    ssize_t n = ::read(fd, data.data() + used, limit - used);
    // The descriptor may have nothing to give after all, so go back to waiting in poll.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      failure = PathError("read", name, errno);
      break;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ctx.RemoveCallback(callback);
  if (failure) return Unexpected(failure);
  data.resize(used);
  return data;
}

}  // namespace nimb
