# Debian packages built by CPack from the self-contained release build
# (scripts/package): "nimbctl", the client with its man pages and shell
# completions, and "nimbd-sim", the local machine daemon. Both are versioned
# from the project version and the git revision, and depend only on glibc
# (found by dpkg-shlibdeps).

include(${CMAKE_CURRENT_LIST_DIR}/git_info.cmake)
nimb_git_info("${PROJECT_SOURCE_DIR}")
set(NIMB_PACKAGE_VERSION ${PROJECT_VERSION})
if(NIMB_GIT_REVISION)
  string(APPEND NIMB_PACKAGE_VERSION "+git${NIMB_GIT_REVISION}")
endif()
if(NOT NIMB_GIT_DATE)
  string(TIMESTAMP NIMB_GIT_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
set(NIMB_PACKAGE_MAINTAINER "nimbctl developers <nimbctl@example.org>")

# Each package's copyright, changelog and lintian overrides; installed only
# by the release build, from which the packages are made.
foreach(package nimbctl nimbd-sim)
  set(dir ${PROJECT_BINARY_DIR}/debian/${package})
  set(NIMB_PACKAGE ${package})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${dir}/copyright @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${dir}/changelog @ONLY)
  execute_process(COMMAND gzip -9nf ${dir}/changelog)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides.in
                 ${dir}/lintian-overrides/${package} @ONLY)
  if(NIMB_STATIC)
    install(FILES ${dir}/copyright ${dir}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${package})
    install(FILES ${dir}/lintian-overrides/${package}
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${package})
  endif()
endforeach()

# Installing from the package build needs only what the packages hold, not
# every test of the tree.
if(NIMB_STATIC)
  set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nimbctl)
set(CPACK_PACKAGE_VERSION ${NIMB_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT ${NIMB_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL nimbctl nimbd-sim)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${NIMB_PACKAGE_VERSION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${NIMB_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_NIMBCTL_PACKAGE_NAME nimbctl)
set(CPACK_DEBIAN_NIMBCTL_DESCRIPTION "command-line client that manages nimb machines
nimbctl manages a small fleet of nimb appliance machines over their
management API with mutual TLS: it shows their status, metrics, versions,
k3s status and logs, applies machine configurations, reboots and shuts
machines down, and generates and validates machine configurations offline.
.
This package holds the client, its man pages and its completions for
bash, zsh and fish.")
set(CPACK_DEBIAN_NIMBD-SIM_PACKAGE_NAME nimbd-sim)
set(CPACK_DEBIAN_NIMBD-SIM_DESCRIPTION "local nimb machine daemon for demos and tests
nimbd-sim serves the nimb machine management API on local addresses from a
machine configuration, so that nimbctl can be tried and tested without
real machines.")
include(CPack)
