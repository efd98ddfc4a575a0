/*
 * Runs a child program with its standard streams redirected and collects what it prints. The
 * constructor forks and keeps the parent's ends; after that, data moves only in Pump, on the
 * caller's thread, while one of the waiting methods drives it. Pump feeds pending_in_ to the child
 * and appends to result_, which those methods search or return. Wait drains both outputs before it
 * reaps the child.
 */
#include "src/testing/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "absl/time/clock.h"

namespace nimb::testing {
namespace {

void ChildSetUp(const SubprocessOptions& options) {
  // The parent may block termination signals; the child starts clean.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // An ignored SIGPIPE would survive exec and change how the program ends when its reader goes
  // away.
  signal(SIGPIPE, SIG_DFL);
  if (options.ignore_sigxfsz) signal(SIGXFSZ, SIG_IGN);
  if (options.umask) umask(*options.umask);
  if (options.file_size_limit) {
    struct rlimit limit = {*options.file_size_limit, *options.file_size_limit};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0)
    _exit(127);
  for (const auto& [name, value] : options.env) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

}  // namespace

Subprocess::Subprocess(std::vector<std::string> argv, SubprocessOptions options) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of other children, where a stray write end would hold back
  // the end of file. The dup2 copies at 0 to 2 do not inherit the flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
  if (options.stderr_terminal) {
    // err[0] is the terminal's reading end, err[1] the terminal itself.
    if (openpty(&err[0], &err[1], nullptr, nullptr, nullptr) != 0) std::abort();
    fcntl(err[0], F_SETFD, FD_CLOEXEC);
    fcntl(err[1], F_SETFD, FD_CLOEXEC);
  } else if (pipe2(err, O_CLOEXEC) != 0) {
    std::abort();
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    ChildSetUp(options);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // No PATH search takes place, and a relative path starts from the directory that ChildSetUp
    // entered.
    execv(args[0], args.data());
    _exit(127);
  }
  // While the parent held the child's write ends, its own reads would never report the end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_fd_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  // A child that is slow to read must not block the parent in write, because Pump also has to
  // empty the outputs.
  fcntl(in_fd_, F_SETFL, O_NONBLOCK);
  pending_in_ = std::move(options.stdin_data);
  if (pending_in_.empty()) {
    close(in_fd_);
    in_fd_ = -1;
  }
}

Subprocess::~Subprocess() {
  if (!waited_) {
    Signal(SIGKILL);
    Wait();
  }
}

// Moves data between the pipes until they are all closed or `timeout`
// passes.
void Subprocess::Pump(absl::Duration timeout) {
  absl::Time until = absl::Now() + timeout;
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    struct pollfd fds[3];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (in_fd_ >= 0) fds[n++] = {in_fd_, POLLOUT, 0};
    int wait_ms = static_cast<int>(absl::ToInt64Milliseconds(until - absl::Now()));
    if (wait_ms < 0) return;
    if (poll(fds, n, wait_ms) <= 0) return;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd_) {
        ssize_t w = write(in_fd_, pending_in_.data(), pending_in_.size());
        // A partial write keeps the rest for a later round: of 100000 bytes with 65536 taken,
        // 34464 remain.
        if (w > 0) pending_in_.erase(0, static_cast<size_t>(w));
        if (w < 0 && errno != EAGAIN) pending_in_.clear();
        if (pending_in_.empty()) {
          close(in_fd_);
          in_fd_ = -1;
        }
        continue;
      }
      char buffer[65536];
      ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      std::string& sink = fds[i].fd == out_fd_ ? result_.out : result_.err;
      if (r > 0) {
        sink.append(buffer, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        // A pipe ends with 0, a pseudo-terminal with an error once its other side is closed; both
        // land here, while EINTR leaves the descriptor open.
        close(fds[i].fd);
        (fds[i].fd == out_fd_ ? out_fd_ : err_fd_) = -1;
      }
    }
    // One round of ready descriptors per call; callers repeat it and check their own condition in
    // between.
    return;
  }
}

bool Subprocess::WaitForOutput(const std::string& text, absl::Duration timeout) {
  return WaitFor(result_.out, text, timeout);
}

bool Subprocess::WaitForErrorOutput(const std::string& text, absl::Duration timeout) {
  return WaitFor(result_.err, text, timeout);
}

bool Subprocess::WaitFor(const std::string& collected, const std::string& text,
                         absl::Duration timeout) {
  absl::Time until = absl::Now() + timeout;
  // `collected` refers into result_, so it grows with each Pump. Searching first finds text that
  // had already arrived, even with no time left.
  while (collected.find(text) == std::string::npos) {
    if (absl::Now() >= until || (out_fd_ < 0 && err_fd_ < 0)) return false;
    Pump(until - absl::Now());
  }
  return true;
}

void Subprocess::Signal(int signal) {
  // Once reaped, the pid may belong to another process.
  if (pid_ > 0 && !waited_) kill(pid_, signal);
}

SubprocessResult Subprocess::Wait() {
  if (waited_) return result_;
  while (out_fd_ >= 0 || err_fd_ >= 0) Pump(absl::Seconds(1));
  if (in_fd_ >= 0) close(in_fd_);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  waited_ = true;
  // An exit with 3 gives exit_code 3 and signal 0; a SIGKILL leaves exit_code at -1 and sets
  // signal to 9.
  if (WIFEXITED(status)) {
    result_.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result_.signal = WTERMSIG(status);
  }
  return result_;
}

SubprocessResult RunSubprocess(std::vector<std::string> argv, SubprocessOptions options) {
  Subprocess process(std::move(argv), std::move(options));
  return process.Wait();
}

}  // namespace nimb::testing
