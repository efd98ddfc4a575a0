// Subprocess runs a program with given arguments, environment and standard
// input and collects its standard output, standard error and exit status.
// Tests use it to run nimbctl and the local machine daemon as a user would.
//
// Thread-safety: one Subprocess per thread; distinct ones are independent.
#ifndef NIMB_TESTING_SUBPROCESS_H_
#define NIMB_TESTING_SUBPROCESS_H_

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"

namespace nimb::testing {

struct SubprocessOptions {
  std::string stdin_data;
  // Variables to set (or, with std::nullopt, to remove) on top of ours.
  std::map<std::string, std::optional<std::string>> env;
  std::string working_directory;
  std::optional<mode_t> umask;
  std::optional<unsigned long> file_size_limit;  // RLIMIT_FSIZE, bytes
  bool ignore_sigxfsz = false;
  // Standard error on a pseudo-terminal instead of a pipe; what the program
  // writes there is collected as `err` all the same.
  bool stderr_terminal = false;
};

struct SubprocessResult {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

class Subprocess {
 public:
  Subprocess(std::vector<std::string> argv, SubprocessOptions options = {});
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // Waits until standard output holds `text` or the process ends; true if
  // it appeared.
  bool WaitForOutput(const std::string& text, absl::Duration timeout);
  // The same for standard error.
  bool WaitForErrorOutput(const std::string& text, absl::Duration timeout);
  // Standard output and standard error collected so far.
  const std::string& output() const { return result_.out; }
  const std::string& error_output() const { return result_.err; }
  void Signal(int signal);
  // Waits for the end and returns everything collected.
  SubprocessResult Wait();

 private:
  void Pump(absl::Duration timeout);
  // Waits until `collected` (out or err) holds `text`, as WaitForOutput.
  bool WaitFor(const std::string& collected, const std::string& text, absl::Duration timeout);

  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string pending_in_;
  SubprocessResult result_;
  bool waited_ = false;
};

// Runs to completion.
SubprocessResult RunSubprocess(std::vector<std::string> argv, SubprocessOptions options = {});

}  // namespace nimb::testing

#endif  // NIMB_TESTING_SUBPROCESS_H_
