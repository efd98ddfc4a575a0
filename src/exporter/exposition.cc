/*
 * Builds an exposition by appending to one string: a family's header lines come first, then its
 * samples, with label values and help texts passing through the same escaping and numbers through
 * FormatValue. Nothing checks the order, so callers must start a family before adding its samples.
 */
#include "src/exporter/exposition.h"

#include <charconv>
#include <cmath>

namespace nimb::exporter {
namespace {

// Help texts escape backslash and newline; label values also the quote.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  // to_chars would write "inf", so infinities are spelled out here.
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The longest shortest-form double has 24 characters, as in -2.2250738585072014e-308, so 32 are
  // enough.
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  text_.append("# HELP ").append(name).append(" ");
  AppendEscaped(text_, help, false);
  text_.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Exposition::Sample(std::string_view name, const Labels& labels, double value) {
  text_ += name;
  if (!labels.empty()) {
    text_ += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) text_ += ',';
      text_.append(labels[i].first).append("=\"");
      AppendEscaped(text_, labels[i].second, true);
      text_ += '"';
    }
    text_ += '}';
  }
  text_.append(" ").append(FormatValue(value)).append("\n");
}

}  // namespace nimb::exporter
