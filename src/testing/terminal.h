// A program run on a pseudo-terminal, as an operator runs it: its standard
// input, output and error are the terminal, whose output the test reads
// back, types into, resizes and signals.
//
// Thread-safety: one TerminalProcess per thread.
#ifndef NIMB_TESTING_TERMINAL_H_
#define NIMB_TESTING_TERMINAL_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "absl/time/time.h"

namespace nimb::testing {

class TerminalProcess {
 public:
  // Starts `argv` on a new terminal of `rows` by `columns`.
  explicit TerminalProcess(const std::vector<std::string>& argv, unsigned short rows = 40,
                           unsigned short columns = 200);
  ~TerminalProcess();
  TerminalProcess(const TerminalProcess&) = delete;
  TerminalProcess& operator=(const TerminalProcess&) = delete;

  // Reads until the output holds `text`; true if it appeared.
  bool WaitForOutput(const std::string& text);
  // Reads until the output has grown by `text` after what it held at
  // `offset`; true if it appeared.
  bool WaitForOutputAfter(size_t offset, const std::string& text);
  // Reads until nothing has come for `quiet`.
  void ReadUntilQuiet(absl::Duration quiet);
  // Types `input` as if on the keyboard.
  void Type(const std::string& input);
  // Changes the terminal's size; the kernel tells the program with SIGWINCH.
  void Resize(unsigned short rows, unsigned short columns);
  void Signal(int signal);
  // Reads what is left and returns the exit status (-1 after a signal).
  int Wait();
  const std::string& output() const { return output_; }

 private:
  // false at the end of the output (the terminal reports EIO once the
  // process has closed its side) or when nothing came for `timeout`.
  bool Read(absl::Duration timeout);

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string output_;
  bool waited_ = false;
};

}  // namespace nimb::testing

#endif  // NIMB_TESTING_TERMINAL_H_
