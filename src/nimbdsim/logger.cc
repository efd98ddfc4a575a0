/*
 * Formats an event once and sends the same line to the descriptor and then to the buffer, both
 * under one lock.
 */
#include "src/nimbdsim/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"

namespace nimb::nimbdsim {

std::string Logger::FormatLine(absl::Time time, std::string_view level, std::string_view message) {
  std::string line = absl::StrFormat(
      "%s %s %s", absl::FormatTime("%Y-%m-%dT%H:%M:%E3SZ", time, absl::UTCTimeZone()), level,
      message);
  // Each character is replaced singly, so "a\r\nb" becomes "a", two blanks and "b".
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return line;
}

void Logger::Write(std::string_view level, std::string_view message) {
  const absl::Time now = absl::Now();
  std::string line = FormatLine(now, level, message);
  std::lock_guard lock(mu_);
  std::string out = absl::StrCat(line, "\n");
  // write() may take only part of the line, so the loop resumes at `done`. After a failure the
  // rest is dropped, but the buffer still gets the record.
  for (size_t done = 0; done < out.size();) {
    ssize_t n = ::write(fd_, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a closed standard error must not stop the daemon
    done += static_cast<size_t>(n);
  }
  buffer_.Append(LogRecord{.time = now, .text = std::move(line)});
}

}  // namespace nimb::nimbdsim
