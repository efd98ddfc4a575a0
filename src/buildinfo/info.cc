/*
 * Turns three build strings into a VersionInfo message and renders such a message as one line.
 * Building ends early with success on an empty build time, and with an error on bad syntax or an
 * instant outside the Timestamp range, so build_time is set only after both checks. Rendering
 * repeats neither check, since its input may not come from here.
 */
#include "src/buildinfo/info.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "src/base/text.h"

namespace nimb::buildinfo {
namespace {

// The range of a protobuf Timestamp: 0001-01-01T00:00:00Z up to, but
// excluding, 10000-01-01T00:00:00Z.
constexpr int64_t kMinTimestampSeconds = -62135596800;
// Inclusive, unlike the exclusive end above: only whole seconds are compared, so a fraction such
// as .999999999 in this last second still passes.
constexpr int64_t kMaxTimestampSeconds = 253402300799;

}  // namespace

Expected<common::v1alpha1::VersionInfo> MakeVersionInfo(std::string_view version,
                                                        std::string_view revision,
                                                        std::string_view build_time) {
  common::v1alpha1::VersionInfo info;
  info.set_version(std::string(TrimSpace(version)));
  info.set_revision(std::string(TrimSpace(revision)));
  std::string trimmed(TrimSpace(build_time));
  if (trimmed.empty()) return info;

  absl::Time when;
  std::string parse_error;
  if (!absl::ParseTime(absl::RFC3339_full, trimmed, &when, &parse_error)) {
    return Unexpected(
        Error::Wrap(absl::StrCat("parse build time ", Quote(trimmed)), Error::New(parse_error)));
  }
  // ToUnixSeconds rounds towards the past, so the remainder is never negative: half a second
  // before the epoch gives seconds -1 and nanos 500000000.
  int64_t seconds = absl::ToUnixSeconds(when);
  int32_t nanos =
      static_cast<int32_t>((when - absl::FromUnixSeconds(seconds)) / absl::Nanoseconds(1));
  if (seconds < kMinTimestampSeconds || seconds > kMaxTimestampSeconds) {
    return Unexpected(
        Error::Wrap(absl::StrCat("validate build time ", Quote(trimmed)),
                    Error::New(absl::StrCat("timestamp (seconds:", seconds, " nanos:", nanos,
                                            ") is outside the range 0001-01-01T00:00:00Z to "
                                            "9999-12-31T23:59:59Z"))));
  }
  info.mutable_build_time()->set_seconds(seconds);
  info.mutable_build_time()->set_nanos(nanos);
  return info;
}

std::string String(const common::v1alpha1::VersionInfo* info) {
  if (info == nullptr) return "unknown (unknown)";
  std::string line = absl::StrCat(info->version(), " (", info->revision(), ")");
  if (info->has_build_time()) {
    // A peer may send nanoseconds outside [0, 1e9); they still count
    // towards the instant shown.
    absl::Time when = absl::FromUnixSeconds(info->build_time().seconds()) +
                      absl::Nanoseconds(info->build_time().nanos());
    // %E4Y pads the year to four digits, so year 99 prints as 0099; %S drops the fraction without
    // rounding.
    absl::StrAppend(&line, " built ",
                    absl::FormatTime("%E4Y-%m-%d%ET%H:%M:%SZ", when, absl::UTCTimeZone()));
  }
  return line;
}

}  // namespace nimb::buildinfo
