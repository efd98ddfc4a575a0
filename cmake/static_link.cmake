# Release linking: every imported library of the build (gRPC and what it
# needs, protobuf, Abseil, OpenSSL, libyaml, zlib, c-ares, re2) is switched to
# its static archive, and the C++ runtime is linked in too, so that nimbctl
# starts without loading dozens of shared libraries. glibc stays dynamic:
# host name resolution loads its modules at run time.
#
# Include after the find_package calls whose targets are to be switched.

# glibc's own libraries, which stay dynamic.
set(NIMB_GLIBC_LIBRARIES c m dl pthread rt)

# The static archive for a link item: beside a shared library path
# (libfoo.so[.N...] becomes libfoo.a) or in the library path for "-lfoo".
# glibc's libraries, compiler libraries (-latomic, needed only where the
# linker keeps it) and other items are returned unchanged.
function(nimb_static_archive path out)
  set(${out} "${path}" PARENT_SCOPE)
  if(path MATCHES "^-l(.+)$" AND NOT CMAKE_MATCH_1 IN_LIST NIMB_GLIBC_LIBRARIES)
    set(name "${CMAKE_MATCH_1}")
    find_library(NIMB_STATIC_${name} NAMES lib${name}.a)
    if(NIMB_STATIC_${name})
      set(${out} "${NIMB_STATIC_${name}}" PARENT_SCOPE)
    endif()
  elseif(path MATCHES "^(.*)\\.so(\\.[0-9.]+)?$")
    if(EXISTS "${CMAKE_MATCH_1}.a")
      set(${out} "${CMAKE_MATCH_1}.a" PARENT_SCOPE)
    else()
      message(FATAL_ERROR "NIMB_STATIC: no static archive for ${path}")
    endif()
  endif()
endfunction()

function(nimb_use_static_archives target)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
    set(properties IMPORTED_LOCATION)
    foreach(config IN LISTS configs)
      if(config)
        list(APPEND properties IMPORTED_LOCATION_${config})
      endif()
    endforeach()
    foreach(property IN LISTS properties)
      get_target_property(location ${target} ${property})
      if(location)
        nimb_static_archive("${location}" archive)
        set_target_properties(${target} PROPERTIES ${property} "${archive}")
      endif()
    endforeach()
  endif()
  # pkg-config targets name their libraries by full path or as -lfoo.
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  if(links)
    set(static_links)
    foreach(link IN LISTS links)
      nimb_static_archive("${link}" archive)
      list(APPEND static_links "${archive}")
    endforeach()
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${static_links}")
  endif()
endfunction()

get_directory_property(nimb_imported_targets IMPORTED_TARGETS)
foreach(target IN LISTS nimb_imported_targets)
  nimb_use_static_archives(${target})
endforeach()

# Hardened as a distribution hardens its binaries: nimbctl parses what
# remote machines send, so its own code keeps address-space randomisation
# (a position-independent executable), and gets full RELRO with immediate
# binding, the stack protector with stack clash protection, and fortified
# libc calls. -fcf-protection instruments our own code, but the program is
# not marked for control-flow enforcement: the distribution's static
# archives linked in are built without it.
# A PIE makes the loader rewrite some 38,000 pointers of static tables
# (vtables, gRPC's and protobuf's tables) at start; packed relative
# relocations (DT_RELR, glibc 2.36 and later) shrink the table that lists
# them from about 900 KiB to 10 KiB.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_compile_options(-fstack-protector-strong -fstack-clash-protection -fcf-protection
                    -D_FORTIFY_SOURCE=2)
add_link_options(-static-libstdc++ -static-libgcc -pie LINKER:-z,relro LINKER:-z,now
                 LINKER:--as-needed)
# libarchive's archive keeps the table of all its writers in the object
# that every tar writer needs, so that object refers to writers (7-Zip,
# xar, ...) whose libraries (liblzma, libbz2, libxml2 with ICU) have no
# static archive here or would add megabytes. It is built with a section
# per function: dropping the unused sections drops those references, and
# the tar and gzip writers need only zlib.
add_link_options(LINKER:--gc-sections)
include(CheckLinkerFlag)
check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" NIMB_PACK_RELATIVE_RELOCS)
if(NIMB_PACK_RELATIVE_RELOCS)
  add_link_options(LINKER:-z,pack-relative-relocs)
endif()

# The release binary must need nothing at run time but glibc.
add_test(NAME nimbctl_self_contained
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/release --check $<TARGET_FILE:nimbctl>)
