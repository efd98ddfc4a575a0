// One log entry of one target as the multi-target `logs` shows it, and the
// two halves of showing it: LogFilter decides whether an entry is shown at
// all (--grep, --exclude, --since), LogLineFormat turns a shown entry into
// one complete output line (prefixed and coloured text, or a JSON object).
//
// Thread-safety: both types are immutable once built and may be used from
// every stream's thread at once.
#ifndef NIMB_CLI_LOG_LINES_H_
#define NIMB_CLI_LOG_LINES_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "re2/re2.h"
#include "src/base/error.h"

namespace nimb::cli {

struct LogLine {
  size_t target_index = 0;  // in the command's target order
  absl::Time timestamp;
  std::string data;
};

// Which entries are shown: those matching any --grep pattern (all of them
// when there is none), matching no --exclude pattern, and no older than
// --since (no limit when zero).
class LogFilter {
 public:
  // Fails with `invalid --grep pattern "X": reason` (or --exclude).
  static Expected<LogFilter> New(const std::vector<std::string>& grep,
                                 const std::vector<std::string>& exclude, absl::Duration since);

  bool Shows(absl::Time timestamp, std::string_view data, absl::Time now) const;

 private:
  // RE2 rather than std::regex: its matching time is linear in the text
  // whatever the pattern, so a pattern cannot stall the stream.
  std::vector<std::shared_ptr<const re2::RE2>> grep_;
  std::vector<std::shared_ptr<const re2::RE2>> exclude_;
  absl::Duration since_ = absl::ZeroDuration();
};

enum class LogLineStyle {
  kPlain,     // the data as received, for a pipe
  kTerminal,  // control characters in the data shown as escapes
  kJson,      // one JSON object per line
};

class LogLineFormat {
 public:
  // `targets` in the command's order; `prefix` marks text lines with the
  // target, padded to the widest; `color` gives each prefix its colour.
  // `contexts`, when not empty, names each target's context (a run over
  // several contexts): in JSON, and in the prefix as "CONTEXT/TARGET".
  LogLineFormat(std::vector<std::string> targets, std::vector<std::string> contexts, bool prefix,
                LogLineStyle style, bool color);

  // The line of `line`, ended by a line break.
  std::string Line(const LogLine& line) const;

 private:
  std::vector<std::string> targets_;
  std::vector<std::string> contexts_;
  std::vector<std::string> prefixes_;  // per target, with colour and " | "; empty without prefix
  LogLineStyle style_;
};

// `time` as log lines show it: RFC 3339 in UTC, with as many fractional
// digits as it has ("2026-05-01T10:00:00.5Z").
std::string LogTimestamp(absl::Time time);

// The SGR colour of each target's prefix: fixed per name, never red (it
// reads as an error), and never the same as the target before it.
std::vector<std::string> PrefixColors(const std::vector<std::string>& targets);

// `data` with every control character (C0, DEL, C1) and every byte of
// invalid UTF-8 written as \xHH, so that a log cannot drive the terminal.
std::string TerminalSafe(std::string_view data);

}  // namespace nimb::cli

#endif  // NIMB_CLI_LOG_LINES_H_
