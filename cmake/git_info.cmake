# nimb_git_info(SOURCE_DIR): reads the checkout's description, revision and
# commit times from git into NIMB_GIT_DESCRIBE, NIMB_GIT_REVISION (12 hex
# digits), NIMB_GIT_TIME (RFC 3339) and NIMB_GIT_DATE (RFC 2822), all empty
# outside a git checkout. The build information and the packages both take
# their revision from here.
function(nimb_git_info source_dir)
  find_package(Git QUIET)
  set(describe "")
  set(revision "")
  set(time "")
  set(date "")
  if(GIT_FOUND AND EXISTS "${source_dir}/.git")
    execute_process(COMMAND ${GIT_EXECUTABLE} describe --always --dirty
      WORKING_DIRECTORY ${source_dir} OUTPUT_VARIABLE describe
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
      WORKING_DIRECTORY ${source_dir} OUTPUT_VARIABLE revision
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%cI%n%cD
      WORKING_DIRECTORY ${source_dir} OUTPUT_VARIABLE times
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(times)
      string(REPLACE "\n" ";" times "${times}")
      list(GET times 0 time)
      list(GET times 1 date)
    endif()
  endif()
  set(NIMB_GIT_DESCRIBE "${describe}" PARENT_SCOPE)
  set(NIMB_GIT_REVISION "${revision}" PARENT_SCOPE)
  set(NIMB_GIT_TIME "${time}" PARENT_SCOPE)
  set(NIMB_GIT_DATE "${date}" PARENT_SCOPE)
endfunction()
