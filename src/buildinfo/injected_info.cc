/*
 * Parses the injected build strings anew on each call, passing on failures.
 */
#include "src/buildinfo/info.h"

namespace nimb::buildinfo {

Expected<common::v1alpha1::VersionInfo> Injected() {
  return MakeVersionInfo(kInjectedVersion, kInjectedRevision, kInjectedBuildTime);
}

}  // namespace nimb::buildinfo
