// For tests that need a process of their own: a resource limit or another
// user must not leak into the test runner. RunInChild runs a function in a
// forked child and returns the text it produced.
//
// Thread-safety: call from the test's only thread.
#ifndef NIMB_TESTING_CHILD_PROCESS_H_
#define NIMB_TESTING_CHILD_PROCESS_H_

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace nimb::testing {

// Runs `body` in a forked child and returns what it returned, or a text
// starting with "child failed" when the child died.
inline std::string RunInChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "child failed: pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string text = body();
    size_t written = 0;
    while (written < text.size()) {
      ssize_t n = ::write(fds[1], text.data() + written, text.size() - written);
      if (n <= 0) ::_exit(1);
      written += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + text;
  return text;
}

// In a child: the user "nobody" when running as root, for whom directory
// permissions hold. Returns false if the switch failed.
inline bool DropRoot() {
  if (::geteuid() != 0) return true;
  constexpr uid_t kNobody = 65534;
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

}  // namespace nimb::testing

#endif  // NIMB_TESTING_CHILD_PROCESS_H_
