# Writes the build information source: version, revision and build time from
# git (empty outside a git checkout). Rewrites the file only when a value
# changed, so an unchanged tree does not relink.
include(${CMAKE_CURRENT_LIST_DIR}/git_info.cmake)
nimb_git_info("${SOURCE_DIR}")
set(version "${NIMB_GIT_DESCRIBE}")
set(revision "${NIMB_GIT_REVISION}")
set(build_time "${NIMB_GIT_TIME}")
set(content "// Generated at build time.
namespace nimb::buildinfo {
extern const char kInjectedVersion[] = \"${version}\";
extern const char kInjectedRevision[] = \"${revision}\";
extern const char kInjectedBuildTime[] = \"${build_time}\";
}  // namespace nimb::buildinfo
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
