// Build information: MakeVersionInfo turns the three values fixed at build time into a
// VersionInfo, and String renders a VersionInfo (the client's own or a
// server's) as one line. The injected values themselves are declared here
// and defined by a source that the build generates.
//
// Thread-safety: pure functions.
#ifndef NIMB_BUILDINFO_INFO_H_
#define NIMB_BUILDINFO_INFO_H_

#include <string_view>

#include "common/v1alpha1/common.pb.h"
#include "src/base/error.h"

namespace nimb::buildinfo {

extern const char kInjectedVersion[];
extern const char kInjectedRevision[];
extern const char kInjectedBuildTime[];

// Trims all three; an empty build time leaves build_time absent, any other
// must be RFC 3339 (fractional seconds allowed) within the timestamp range.
Expected<common::v1alpha1::VersionInfo> MakeVersionInfo(std::string_view version,
                                                        std::string_view revision,
                                                        std::string_view build_time);

// "version (revision)" plus " built <RFC 3339 UTC, whole seconds>" when a
// build time is present; "unknown (unknown)" for an absent record.
std::string String(const common::v1alpha1::VersionInfo* info);

// MakeVersionInfo over the injected values: the build information of this program.
// Defined in nimb_buildinfo_injected, beside the values.
Expected<common::v1alpha1::VersionInfo> Injected();

}  // namespace nimb::buildinfo

#endif  // NIMB_BUILDINFO_INFO_H_
