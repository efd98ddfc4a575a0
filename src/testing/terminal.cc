/*
 * Runs a program on a new pseudo-terminal and gathers what it writes there. Read takes one chunk
 * from fd_ into output_, and the waiting methods repeat it until text, silence or the end comes.
 * Wait reaps the child and closes fd_, so typing, resizing and signalling belong before it.
 */
#include "src/testing/terminal.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "absl/strings/match.h"
#include "absl/time/clock.h"

namespace nimb::testing {
namespace {
// Bounds a whole search for text, but in Wait only each stretch of silence.
constexpr absl::Duration kPatience = absl::Seconds(20);
}  // namespace

TerminalProcess::TerminalProcess(const std::vector<std::string>& argv, unsigned short rows,
                                 unsigned short columns) {
  winsize size{.ws_row = rows, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
  // The terminal also becomes the child's controlling one, so a typed control character can raise
  // a signal there.
  pid_ = ::forkpty(&fd_, nullptr, nullptr, &size);
  if (pid_ == 0) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

TerminalProcess::~TerminalProcess() {
  if (!waited_) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
}

bool TerminalProcess::WaitForOutput(const std::string& text) { return WaitForOutputAfter(0, text); }

bool TerminalProcess::WaitForOutputAfter(size_t offset, const std::string& text) {
  const absl::Time until = absl::Now() + kPatience;
  // The size test comes first because substr throws past the end. With "$ ok" held and offset 4,
  // only a later "ok" matches.
  while (output_.size() < offset || !absl::StrContains(output_.substr(offset), text)) {
    if (absl::Now() >= until || !Read(until - absl::Now())) return false;
  }
  return true;
}

void TerminalProcess::ReadUntilQuiet(absl::Duration quiet) {
  while (Read(quiet)) {
  }
}

void TerminalProcess::Type(const std::string& input) {
  [[maybe_unused]] ssize_t n = ::write(fd_, input.data(), input.size());
}

void TerminalProcess::Resize(unsigned short rows, unsigned short columns) {
  winsize size{.ws_row = rows, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
  ::ioctl(fd_, TIOCSWINSZ, &size);
}

void TerminalProcess::Signal(int signal) { ::kill(pid_, signal); }

int TerminalProcess::Wait() {
  // Draining first lets a program blocked on a full terminal finish writing and exit.
  ReadUntilQuiet(kPatience);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  ::close(fd_);
  waited_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool TerminalProcess::Read(absl::Duration timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(absl::ToInt64Milliseconds(timeout))) != 1) return false;
  char buffer[4096];
  const ssize_t n = ::read(fd_, buffer, sizeof buffer);
  if (n <= 0) return false;
  output_.append(buffer, static_cast<size_t>(n));
  return true;
}

}  // namespace nimb::testing
