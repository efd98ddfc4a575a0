/*
 * Takes an exclusive flock by trying without blocking and sleeping on the context between tries,
 * so both the time limit and a cancellation can end the wait. The first try comes before either is
 * checked, so a free lock is taken even with a zero wait.
 */
#include "src/base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "src/base/system_error.h"
#include "src/base/text.h"

namespace nimb {
namespace {

// flock offers no timed wait, so a waiter polls at this interval.
constexpr absl::Duration kPollInterval = absl::Milliseconds(20);

}  // namespace

Expected<FileLock> FileLock::Acquire(const Context& ctx, const std::string& path,
                                     absl::Duration wait) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Unexpected(PathError("open", path, errno));
  // From here each return closes the descriptor, except that a successful one moves it into the
  // result.
  FileLock lock(fd);
  const absl::Time deadline = absl::Now() + wait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Unexpected(PathError("lock", path, errno));
    absl::Duration left = deadline - absl::Now();
    if (left <= absl::ZeroDuration()) {
      return Unexpected(Error::New(
          absl::StrCat(path, " is locked by another process; gave up after ", DurationText(wait))));
    }
    // A wait of 50 ms sleeps about 20, 20 and 10 ms, then tries once more before giving up.
    if (Error err = ctx.WaitFor(std::min(left, kPollInterval))) return Unexpected(err);
  }
  return lock;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace nimb
