// FileLock holds an exclusive advisory lock (flock) on a lock file for as
// long as it lives, so that cooperating processes that change one file take
// turns. The lock goes with the open file, so it is released when the
// holder ends, however it ends; the lock file itself stays, as removing it
// would let a waiter lock a file that a newcomer no longer sees.
//
// Thread-safety: a FileLock is owned by one thread; distinct locks on one
// file exclude each other also within one process.
#ifndef NIMB_BASE_FILE_LOCK_H_
#define NIMB_BASE_FILE_LOCK_H_

#include <string>

#include "absl/time/time.h"
#include "src/base/context.h"
#include "src/base/error.h"

namespace nimb {

class FileLock {
 public:
  // Opens `path` (created with mode 0600 when missing) and waits up to
  // `wait` for the exclusive lock. Cancelling `ctx` ends the wait with the
  // context's error.
  static Expected<FileLock> Acquire(const Context& ctx, const std::string& path,
                                    absl::Duration wait);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace nimb

#endif  // NIMB_BASE_FILE_LOCK_H_
