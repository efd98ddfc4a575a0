# Writes the build information source: version, revision and build time from
# git (empty outside a git checkout). Rewrites the file only when a value
# changed, so an unchanged tree does not relink.
find_package(Git QUIET)
set(version "")
set(revision "")
set(build_time "")
if(GIT_FOUND AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --always --dirty
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE version
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE revision
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%cI
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE build_time
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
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
