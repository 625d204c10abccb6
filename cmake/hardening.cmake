# Debian's hardening flags, as dpkg-buildflags gives them with
# hardening=+all: the stack protector, read-only relocations bound at start
# (relro, bindnow), position-independent executables, and fortified libc
# calls. Only the hardening is taken: optimisation and debug information stay
# the build type's. Fortified calls need the optimiser (glibc refuses them at
# -O0 with a warning, which -Werror makes an error), and the sanitizers
# intercept those calls themselves, so they are left out of Debug and
# sanitizer builds. KAVO_HARDENING=OFF builds without any of it.
option(KAVO_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)" ON)
if(NOT KAVO_HARDENING)
  return()
endif()

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()

find_program(KAVO_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT KAVO_DPKG_BUILDFLAGS)
  message(STATUS "dpkg-buildflags not found (dpkg-dev): building without Debian's hardening flags")
  return()
endif()

function(kavo_buildflags var name filter)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${KAVO_DPKG_BUILDFLAGS}
            --get ${name}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags INCLUDE REGEX "${filter}")
  set(${var} ${flags} PARENT_SCOPE)
endfunction()
kavo_buildflags(KAVO_HARDENING_COMPILE CXXFLAGS "^-f(stack-protector|stack-clash-protection|cf-protection)")
kavo_buildflags(KAVO_HARDENING_FORTIFY CPPFLAGS "^-D_FORTIFY_SOURCE=")
kavo_buildflags(KAVO_HARDENING_LINK LDFLAGS "^-Wl,-z,(relro|now)$")

add_compile_options(${KAVO_HARDENING_COMPILE})
if(NOT KAVO_SANITIZE)
  foreach(flag IN LISTS KAVO_HARDENING_FORTIFY)
    add_compile_options($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:${flag}>)
  endforeach()
endif()
add_link_options(${KAVO_HARDENING_LINK})
string(JOIN " " KAVO_HARDENING_SHOWN ${KAVO_HARDENING_COMPILE} ${KAVO_HARDENING_FORTIFY} ${KAVO_HARDENING_LINK})
message(STATUS "hardening: ${KAVO_HARDENING_SHOWN}, PIE")
