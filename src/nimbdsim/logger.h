// Logger writes the daemon's log: one line per event on standard error,
// "<RFC 3339 UTC time with milliseconds> <LEVEL> <message>", and the same
// line into a LogBuffer so that the diagnostics service can serve it.
// Messages are the caller's text; callers never pass secrets.
//
// Thread-safety: all methods may be called from any thread.
#ifndef NIMB_NIMBDSIM_LOGGER_H_
#define NIMB_NIMBDSIM_LOGGER_H_

#include <mutex>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "src/nimbdsim/log_buffer.h"

namespace nimb::nimbdsim {

class Logger {
 public:
  // `fd` receives the lines (standard error in the daemon); `buffer` keeps
  // them and must outlive the logger.
  Logger(int fd, LogBuffer& buffer) : fd_(fd), buffer_(buffer) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Info(std::string_view message) { Write("INFO", message); }
  void Warning(std::string_view message) { Write("WARN", message); }
  void Error(std::string_view message) { Write("ERROR", message); }

  // The line for one event; line breaks in `message` become blanks.
  static std::string FormatLine(absl::Time time, std::string_view level, std::string_view message);

 private:
  void Write(std::string_view level, std::string_view message);

  const int fd_;
  LogBuffer& buffer_;
  std::mutex mu_;  // keeps the order of lines the same on both sinks
};

}  // namespace nimb::nimbdsim

#endif  // NIMB_NIMBDSIM_LOGGER_H_
