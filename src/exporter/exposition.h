// Exposition writes metric families in the text exposition format 0.0.4:
// each family's HELP and TYPE lines, then its samples, with label values
// and help texts escaped as the format requires. Numbers are written in
// the shortest form that reads back as the same double.
//
// Thread-safety: an Exposition belongs to one thread.
#ifndef NIMB_EXPORTER_EXPOSITION_H_
#define NIMB_EXPORTER_EXPOSITION_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimb::exporter {

// The content type of an answer in this format.
inline constexpr char kExpositionContentType[] = "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

class Exposition {
 public:
  // Starts a family; `type` is "gauge", "counter" or "untyped".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // One sample of the family started last; `name` may carry a suffix.
  void Sample(std::string_view name, const Labels& labels, double value);
  void Sample(std::string_view name, double value) { Sample(name, {}, value); }

  // A family of one sample.
  void Single(std::string_view name, std::string_view type, std::string_view help, double value) {
    Family(name, type, help);
    Sample(name, value);
  }

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// `value` as the format writes it: NaN, +Inf, -Inf or the shortest
// round-tripping decimal.
std::string FormatValue(double value);

}  // namespace nimb::exporter

#endif  // NIMB_EXPORTER_EXPOSITION_H_
