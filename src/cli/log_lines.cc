/*
 * Selects log entries by pattern and age and renders them as text or JSON lines. The costly work
 * happens once, at construction: patterns are compiled, and prefixes are coloured and padded over
 * the whole target list. After that, Shows and Line only read what was built. An entry finds its
 * prefix, target and context through target_index, so these lists must stay in the same order.
 */
#include "src/cli/log_lines.h"

#include <algorithm>
#include <cstdint>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "src/base/text.h"
#include "src/output/cells.h"
#include "src/output/output_format.h"
#include "src/output/target_names.h"

namespace nimb::cli {

namespace {

// Stops at the first pattern that does not compile and names the flag it came from. RE2 reports a
// bad pattern through ok(), not by an exception.
Expected<std::vector<std::shared_ptr<const re2::RE2>>> CompilePatterns(
    std::string_view flag, const std::vector<std::string>& patterns) {
  std::vector<std::shared_ptr<const re2::RE2>> compiled;
  for (const std::string& pattern : patterns) {
    re2::RE2::Options options;
    // RE2 would otherwise log the parse error itself, beside the error returned here.
    options.set_log_errors(false);
    auto re = std::make_shared<const re2::RE2>(pattern, options);
    if (!re->ok()) {
      return Unexpected(Error::New(absl::StrCat("invalid ", std::string(flag), " pattern ",
                                                Quote(pattern), ": ", re->error())));
    }
    compiled.push_back(std::move(re));
  }
  return compiled;
}

// PartialMatch finds a pattern anywhere in the data. An empty list matches nothing.
bool AnyMatches(const std::vector<std::shared_ptr<const re2::RE2>>& patterns,
                std::string_view data) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const auto& re) { return re2::RE2::PartialMatch(data, *re); });
}

// Foreground colours that read well on dark and light backgrounds; red and
// its bright form are left out.
constexpr const char* kPalette[] = {"32", "33", "34", "35", "36", "92", "93", "94", "95", "96"};
constexpr size_t kPaletteSize = std::size(kPalette);

// FNV-1a: the colour must stay the same from one run to the next, which
// std::hash and absl::Hash do not promise.
uint32_t StableHash(std::string_view text) {
  uint32_t hash = 2166136261u;
  // The bytes must be unsigned: a signed char above 0x7f would be sign-extended and change the
  // hash between platforms. The multiplication wraps modulo 2^32.
  for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
  return hash;
}

}  // namespace

Expected<LogFilter> LogFilter::New(const std::vector<std::string>& grep,
                                   const std::vector<std::string>& exclude, absl::Duration since) {
  LogFilter filter;
  auto grep_patterns = CompilePatterns("--grep", grep);
  if (!grep_patterns) return Unexpected(grep_patterns.error());
  auto exclude_patterns = CompilePatterns("--exclude", exclude);
  if (!exclude_patterns) return Unexpected(exclude_patterns.error());
  filter.grep_ = std::move(*grep_patterns);
  filter.exclude_ = std::move(*exclude_patterns);
  filter.since_ = since;
  return filter;
}

bool LogFilter::Shows(absl::Time timestamp, std::string_view data, absl::Time now) const {
  // An entry exactly at the limit is shown: with now at 12:00 and ten minutes, 11:50 passes.
  if (since_ > absl::ZeroDuration() && timestamp < now - since_) return false;
  // Without the empty check, no --grep would hide everything. An entry matching both lists is
  // hidden, since --exclude has the last word.
  if (!grep_.empty() && !AnyMatches(grep_, data)) return false;
  return !AnyMatches(exclude_, data);
}

std::vector<std::string> PrefixColors(const std::vector<std::string>& targets) {
  std::vector<std::string> colors;
  // One past the last index, so the first target never counts as a repeat.
  size_t previous = kPaletteSize;
  for (const std::string& target : targets) {
    size_t pick = StableHash(target) % kPaletteSize;
    // Moves on by one and wraps: with ten colours, a second 9 becomes 0. Storing the moved pick as
    // previous is what keeps neighbours different.
    if (pick == previous) pick = (pick + 1) % kPaletteSize;
    colors.emplace_back(kPalette[pick]);
    previous = pick;
  }
  return colors;
}

std::string TerminalSafe(std::string_view data) {
  std::string safe;
  safe.reserve(data.size());
  while (!data.empty()) {
    const DecodedRune rune = DecodeRune(data);
    // Tab is the one control character let through. U+0085 arrives as two bytes and becomes
    // \xc2\x85, as escapes are written per byte.
    const bool control = rune.rune < 0x20 || (rune.rune >= 0x7f && rune.rune < 0xa0);
    if (!rune.valid || (control && rune.rune != '\t')) {
      for (int i = 0; i < rune.size; ++i) {
        absl::StrAppendFormat(&safe, "\\x%02x", static_cast<unsigned char>(data[i]));
      }
    } else {
      safe.append(data.substr(0, rune.size));
    }
    data.remove_prefix(rune.size);
  }
  return safe;
}

std::string LogTimestamp(absl::Time time) {
  return absl::FormatTime("%Y-%m-%dT%H:%M:%E*SZ", time, absl::UTCTimeZone());
}

LogLineFormat::LogLineFormat(std::vector<std::string> targets, std::vector<std::string> contexts,
                             bool prefix, LogLineStyle style, bool color)
    : targets_(std::move(targets)), contexts_(std::move(contexts)), style_(style) {
  // JSON names the target in its own fields. Line takes an empty prefixes_ to mean no prefix.
  if (!prefix || style_ == LogLineStyle::kJson) return;
  std::vector<std::string> names;
  size_t width = 0;
  for (size_t i = 0; i < targets_.size(); ++i) {
    names.push_back(output::PrintableCell(output::TargetName(contexts_.empty() ? "" : contexts_[i],
                                                             targets_[i], !contexts_.empty())));
    // Width is counted in runes of the printable name, since bytes would misalign names outside
    // ASCII.
    width = std::max(width, RuneCount(names.back()));
  }
  const std::vector<std::string> colors = PrefixColors(names);
  for (size_t i = 0; i < names.size(); ++i) {
    std::string name =
        color ? absl::StrCat("\x1b[", colors[i], "m", names[i], "\x1b[0m") : names[i];
    // Padding is computed from names[i], not from the coloured name, whose escape codes take no
    // room on screen. Next to "long", "a" gets three spaces.
    prefixes_.push_back(absl::StrCat(name, std::string(width - RuneCount(names[i]), ' '), " | "));
  }
}

std::string LogLineFormat::Line(const LogLine& line) const {
  if (style_ == LogLineStyle::kJson) {
    output::JsonObject object;
    if (!contexts_.empty()) object.Add("context", output::JsonString(contexts_[line.target_index]));
    object.Add("target", output::JsonString(targets_[line.target_index]))
        .Add("timestamp", output::JsonString(LogTimestamp(line.timestamp)))
        .Add("data", output::JsonString(line.data));
    return object.Text() + "\n";
  }
  const absl::string_view prefix =
      prefixes_.empty() ? absl::string_view() : absl::string_view(prefixes_[line.target_index]);
  const std::string data = style_ == LogLineStyle::kTerminal ? TerminalSafe(line.data) : line.data;
  return absl::StrCat(prefix, data, "\n");
}

}  // namespace nimb::cli
