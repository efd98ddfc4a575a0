#include "src/base/yaml_writer.h"

#include <cassert>

#include "src/base/escape.h"
#include "src/base/text.h"

namespace nimb::yaml {
namespace {

constexpr size_t kIndent = 4;
// libyaml reads a key written on the line of its value only when it is at
// most 1024 characters long; longer keys use the explicit "? " form.
constexpr size_t kMaxSimpleKeyBytes = 1000;

// Nested content aligns to the next multiple of four after its parent's
// column, so that the keys of a list item (two after the dash) lead to the
// same grid as everything else.
size_t ChildColumn(size_t column) { return (column / kIndent + 1) * kIndent; }

// Characters that YAML allows in a document as they are, apart from the
// tab and the line break: C0 and C1 controls, DEL, the byte order mark and
// the noncharacters must be escaped, and NEL, LS and PS would be read as
// line breaks.
bool IsYamlPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0 || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  return r <= 0xD7FF || (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    if (!d.valid) return false;
    text.remove_prefix(d.size);
  }
  return true;
}

// A small cursor for recognising the plain forms that YAML readers turn
// into numbers, written by hand because they are a handful of fixed
// patterns that no library at hand exposes.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool Done() const { return text_.empty(); }
  bool Take(char c) {
    if (text_.empty() || text_[0] != c) return false;
    text_.remove_prefix(1);
    return true;
  }
  bool TakeAny(std::string_view chars) {
    if (text_.empty() || chars.find(text_[0]) == std::string_view::npos) return false;
    text_.remove_prefix(1);
    return true;
  }
  // One or more characters of `chars` or underscores, starting with one of
  // `chars`.
  bool TakeDigits(std::string_view chars) {
    if (!TakeAny(chars)) return false;
    while (TakeAny(chars) || Take('_')) {
    }
    return true;
  }

 private:
  std::string_view text_;
};

constexpr std::string_view kDecimal = "0123456789";

bool IsInteger(std::string_view text) {
  Cursor c(text);
  c.TakeAny("+-");
  if (c.Take('0')) {
    if (c.TakeAny("xX")) return c.TakeDigits("0123456789abcdefABCDEF") && c.Done();
    if (c.TakeAny("oO")) return c.TakeDigits("01234567") && c.Done();
    if (c.TakeAny("bB")) return c.TakeDigits("01") && c.Done();
    while (c.TakeAny(kDecimal) || c.Take('_')) {
    }
    return c.Done();
  }
  return c.TakeDigits(kDecimal) && c.Done();
}

bool IsFloat(std::string_view text) {
  Cursor c(text);
  c.TakeAny("+-");
  if (c.Take('.')) {
    if (!c.TakeDigits(kDecimal)) return false;
  } else {
    if (!c.TakeDigits(kDecimal)) return false;
    if (c.Take('.')) c.TakeDigits(kDecimal);
  }
  if (c.TakeAny("eE")) {
    c.TakeAny("+-");
    if (!c.TakeDigits(kDecimal)) return false;
  }
  return c.Done();
}

// Sexagesimal numbers such as 1:20 or 190:20:30.15 of YAML 1.1.
bool IsSexagesimal(std::string_view text) {
  Cursor c(text);
  c.TakeAny("+-");
  if (!c.TakeDigits(kDecimal)) return false;
  bool part = false;
  while (c.Take(':')) {
    c.TakeAny("012345");
    if (!c.TakeAny(kDecimal)) return false;
    part = true;
  }
  if (c.Take('.')) {
    while (c.TakeAny(kDecimal) || c.Take('_')) {
    }
  }
  return part && c.Done();
}

// Dates and date-times begin with a year, month and day.
bool IsTimestampLike(std::string_view text) {
  Cursor c(text);
  for (int i = 0; i < 4; ++i) {
    if (!c.TakeAny(kDecimal)) return false;
  }
  return c.Take('-') && c.TakeAny(kDecimal);
}

// True for plain texts that some YAML reader (1.1 or 1.2) takes as null, a
// boolean, a number, a date or a merge key rather than as text.
bool ReadsAsOtherThanText(std::string_view text) {
  static constexpr std::string_view kWords[] = {
      "~",     "null",  "Null",  "NULL",  "true",  "True", "TRUE", "false", "False", "FALSE",
      "y",     "Y",     "yes",   "Yes",   "YES",   "n",    "N",    "no",    "No",    "NO",
      "on",    "On",    "ON",    "off",   "Off",   "OFF",  ".inf", ".Inf",  ".INF",  "+.inf",
      "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN",  "<<",    "="};
  for (std::string_view word : kWords) {
    if (text == word) return true;
  }
  return IsInteger(text) || IsFloat(text) || IsSexagesimal(text) || IsTimestampLike(text);
}

// A plain scalar must not look like another type, start with an indicator,
// contain a mapping or comment indicator, or begin or end with a blank.
bool IsPlainSafe(std::string_view text) {
  if (text.empty() || ReadsAsOtherThanText(text)) return false;
  char first = text.front();
  char last = text.back();
  if (first == ' ' || last == ' ' || last == ':') return false;
  if (std::string_view("?:,[]{}#&*!|>'\"%@`").find(first) != std::string_view::npos) return false;
  if (first == '-' && (text.size() == 1 || text[1] == ' ')) return false;
  if (text.starts_with("---") || text.starts_with("...")) return false;
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) {
    return false;
  }
  for (std::string_view rest = text; !rest.empty();) {
    DecodedRune d = DecodeRune(rest);
    if (!d.valid || !IsYamlPrintable(d.rune)) return false;
    rest.remove_prefix(d.size);
  }
  return true;
}

// A literal block keeps every character of a text that has some content
// besides line breaks, holds only printable characters, tabs and line
// breaks, and has no blank right before a line break or at its end (blanks
// there would be invisible and easily lost by editors).
bool IsLiteralSafe(std::string_view text) {
  if (text.find_first_not_of('\n') == std::string_view::npos) return false;
  if (text.back() == ' ' || text.find(" \n") != std::string_view::npos) return false;
  for (std::string_view rest = text; !rest.empty();) {
    DecodedRune d = DecodeRune(rest);
    if (!d.valid) return false;
    if (d.rune != '\t' && d.rune != '\n' && !IsYamlPrintable(d.rune)) return false;
    rest.remove_prefix(d.size);
  }
  return true;
}

void AppendDoubleQuoted(std::string& out, std::string_view text) {
  static constexpr NamedEscape kNamed[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\0', "\\0"},   {'\a', "\\a"},   {'\b', "\\b"},
      {'\t', "\\t"}, {'\n', "\\n"},  {'\v', "\\v"},   {'\f', "\\f"},   {'\r', "\\r"},
      {0x1B, "\\e"}, {0x85, "\\N"},  {0x2028, "\\L"}, {0x2029, "\\P"},
  };
  static constexpr EscapeTable kTable = {.named = kNamed,
                                         .printable = IsYamlPrintable,
                                         .max_two_digit = 0xFF,
                                         .upper_case_digits = true};
  out += '"';
  AppendEscaped(out, text, kTable);
  out += '"';
}

void AppendSpaces(std::string& out, size_t count) { out.append(count, ' '); }

// The header ("|", chomping and, when the first line starts with a blank
// or is empty, the indentation) and the indented lines of a literal block.
void AppendLiteral(std::string& out, std::string_view text, size_t parent_column,
                   size_t content_column) {
  out += '|';
  if (text.front() == ' ' || text.front() == '\t' || text.front() == '\n') {
    out += static_cast<char>('0' + (content_column - parent_column));
  }
  size_t trailing_breaks = text.size() - 1 - text.find_last_not_of('\n');
  if (trailing_breaks == 0) out += '-';
  if (trailing_breaks > 1) out += '+';
  out += '\n';
  if (trailing_breaks > 0) text.remove_suffix(1);
  for (;;) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty()) AppendSpaces(out, content_column);
    out += line;
    out += '\n';
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

ScalarStyle ChooseStyle(std::string_view text) {
  if (text.find('\n') != std::string_view::npos) {
    return IsLiteralSafe(text) ? ScalarStyle::kLiteral : ScalarStyle::kDoubleQuoted;
  }
  return IsPlainSafe(text) ? ScalarStyle::kPlain : ScalarStyle::kDoubleQuoted;
}

void Writer::StartEntry(Frame& mapping, std::string_view key) {
  if (!IsValidUtf8(key) && !error_) {
    error_ = Error::New("yaml: a mapping key is not valid UTF-8");
  }
  if (mapping.dash_pending) {
    AppendSpaces(out_, mapping.column - 2);
    out_ += "- ";
    mapping.dash_pending = false;
  } else {
    AppendSpaces(out_, mapping.column);
  }
  ++mapping.entries;
  std::string written;
  if (IsPlainSafe(key)) {
    written = key;
  } else {
    AppendDoubleQuoted(written, key);
  }
  if (written.size() <= kMaxSimpleKeyBytes) {
    out_ += written;
    out_ += ':';
    return;
  }
  out_ += "? ";
  out_ += written;
  out_ += '\n';
  AppendSpaces(out_, mapping.column);
  out_ += ':';
}

void Writer::WriteOpenKeys() {
  for (size_t i = 1; i < frames_.size(); ++i) {
    Frame& frame = frames_[i];
    if (frame.written) continue;
    StartEntry(frames_[i - 1], frame.key);
    out_ += '\n';
    frame.written = true;
  }
}

void Writer::Scalar(std::string_view key, std::string_view text, size_t parent_column,
                    size_t content_column) {
  out_ += ' ';
  if (!IsValidUtf8(text)) {
    if (!error_) {
      error_ = Error::New("yaml: text under key " + Quote(key) + " is not valid UTF-8");
    }
    out_ += "\"\"\n";
    return;
  }
  switch (ChooseStyle(text)) {
    case ScalarStyle::kPlain:
      out_ += text;
      out_ += '\n';
      return;
    case ScalarStyle::kDoubleQuoted:
      AppendDoubleQuoted(out_, text);
      out_ += '\n';
      return;
    case ScalarStyle::kLiteral:
      AppendLiteral(out_, text, parent_column, content_column);
      return;
  }
}

void Writer::Text(std::string_view key, std::string_view text) {
  WriteOpenKeys();
  Frame& mapping = frames_.back();
  StartEntry(mapping, key);
  Scalar(key, text, mapping.column, ChildColumn(mapping.column));
}

void Writer::Bool(std::string_view key, bool value) {
  WriteOpenKeys();
  StartEntry(frames_.back(), key);
  out_ += value ? " true\n" : " false\n";
}

void Writer::TextList(std::string_view key, const std::vector<std::string>& items) {
  WriteOpenKeys();
  Frame& mapping = frames_.back();
  StartEntry(mapping, key);
  if (items.empty()) {
    out_ += " []\n";
    return;
  }
  out_ += '\n';
  size_t dash_column = ChildColumn(mapping.column);
  for (const std::string& item : items) {
    AppendSpaces(out_, dash_column);
    out_ += '-';
    Scalar(key, item, dash_column, dash_column + 2);
  }
}

void Writer::Open(std::string_view key, bool list) {
  Frame frame;
  frame.list = list;
  frame.column = ChildColumn(frames_.back().column);
  frame.key = key;
  frames_.push_back(std::move(frame));
}

void Writer::Close(std::string_view empty_form) {
  assert(frames_.size() > 1);
  Frame frame = std::move(frames_.back());
  frames_.pop_back();
  if (frame.written) return;
  WriteOpenKeys();
  StartEntry(frames_.back(), frame.key);
  out_ += empty_form;
}

void Writer::BeginMapping(std::string_view key) { Open(key, /*list=*/false); }

void Writer::EndMapping() { Close(" {}\n"); }

void Writer::BeginList(std::string_view key) { Open(key, /*list=*/true); }

void Writer::EndList() { Close(" []\n"); }

void Writer::BeginItem() {
  assert(frames_.back().list);
  Frame item;
  item.column = frames_.back().column + 2;
  item.dash_pending = true;
  item.written = true;
  frames_.push_back(std::move(item));
}

void Writer::EndItem() {
  Frame item = std::move(frames_.back());
  frames_.pop_back();
  if (item.entries > 0) return;
  WriteOpenKeys();
  AppendSpaces(out_, frames_.back().column);
  out_ += "- {}\n";
}

Expected<std::string> Writer::Finish() {
  assert(frames_.size() == 1);
  if (error_) return Unexpected(error_);
  if (out_.empty()) return std::string("{}\n");
  return std::move(out_);
}

}  // namespace nimb::yaml
