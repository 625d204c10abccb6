# The Debian package: `cmake --build BUILD --target package` (README).
# kavod and kavoctl in /usr/bin (stripped), their manual pages made from
# their --help by help2man, the systemd unit, the contrib files and the docs,
# the copyright file and the changelog; Depends computed from the shared
# libraries by dpkg-shlibdeps; the kavo system user and the service's state
# made and cleaned up by the maintainer scripts in contrib/debian.
set(KAVO_DEBIAN ${PROJECT_SOURCE_DIR}/contrib/debian)
set(KAVO_PACKAGE_MAINTAINER "kavo maintainers <maintainers@users.noreply.c-seed-208646d5.example>"
    CACHE STRING "The Maintainer field of the Debian package")

install(FILES ${PROJECT_SOURCE_DIR}/contrib/systemd/kavod.service DESTINATION lib/systemd/system)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/contrib/prometheus ${PROJECT_SOURCE_DIR}/contrib/grafana
                  ${PROJECT_SOURCE_DIR}/contrib/nginx
        DESTINATION share/kavo)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION share/doc/kavo)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${KAVO_DEBIAN}/copyright DESTINATION share/doc/kavo)
if(TARGET kavoctl)
  install(TARGETS kavoctl RUNTIME DESTINATION bin)
endif()

# Compressed the way Debian wants them (gzip -9, no name or time stamp in
# the header, so a rebuild gives the same bytes).
find_program(KAVO_GZIP gzip REQUIRED)
set(KAVO_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${KAVO_CHANGELOG}
                   COMMAND ${KAVO_GZIP} -9n -c ${KAVO_DEBIAN}/changelog > ${KAVO_CHANGELOG}
                   DEPENDS ${KAVO_DEBIAN}/changelog VERBATIM)
set(KAVO_PACKAGE_FILES ${KAVO_CHANGELOG})
install(FILES ${KAVO_CHANGELOG} DESTINATION share/doc/kavo)

# The manual pages say what --help says, so they are made from it at build
# time instead of kept by hand. Without help2man the build goes on without
# them (the package test then fails and names what is missing).
find_program(KAVO_HELP2MAN help2man)
function(kavo_manual_page target section name)
  if(NOT TARGET ${target})
    return()
  endif()
  set(page ${CMAKE_CURRENT_BINARY_DIR}/man/${target}.${section}.gz)
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND ${KAVO_HELP2MAN} --no-info --no-discard-stderr --section=${section} --name=${name}
            --include=${PROJECT_SOURCE_DIR}/contrib/man/${target}.h2m
            --version-string=${PROJECT_VERSION} --output=${CMAKE_CURRENT_BINARY_DIR}/man/${target}.${section}
            $<TARGET_FILE:${target}>
    COMMAND ${KAVO_GZIP} -9nf ${CMAKE_CURRENT_BINARY_DIR}/man/${target}.${section}
    DEPENDS ${target} ${PROJECT_SOURCE_DIR}/contrib/man/${target}.h2m
    VERBATIM)
  set(KAVO_PACKAGE_FILES ${KAVO_PACKAGE_FILES} ${page} PARENT_SCOPE)
  install(FILES ${page} DESTINATION share/man/man${section})
endfunction()
if(KAVO_HELP2MAN)
  kavo_manual_page(kavod 8 "proof-of-stake ledger node")
  kavo_manual_page(kavoctl 1 "set up, inspect and talk to a kavo node")
else()
  message(WARNING "help2man not found: the package will have no manual pages (scripts/install-deps.sh)")
endif()
# bash completion, printed by kavoctl from its own command tree.
if(TARGET kavoctl)
  set(KAVO_COMPLETION ${CMAKE_CURRENT_BINARY_DIR}/completion/kavoctl)
  add_custom_command(OUTPUT ${KAVO_COMPLETION}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/completion
                     COMMAND sh -c "\"$1\" completion bash > \"$2\"" sh $<TARGET_FILE:kavoctl> ${KAVO_COMPLETION}
                     DEPENDS kavoctl VERBATIM)
  set(KAVO_PACKAGE_FILES ${KAVO_PACKAGE_FILES} ${KAVO_COMPLETION})
  install(FILES ${KAVO_COMPLETION} DESTINATION share/bash-completion/completions)
endif()
add_custom_target(kavo_package_files ALL DEPENDS ${KAVO_PACKAGE_FILES})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KAVO_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KAVO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "proof-of-stake ledger node with a JSON API")
set(CPACK_PACKAGE_DESCRIPTION
    "kavod keeps the balances, stakes and governance proposals of a small\n"
    "proof-of-stake ledger and finalises its blocks. It serves a JSON API and\n"
    "Prometheus metrics, and runs as a systemd service under its own user.\n"
    "kavoctl seeds its data files, checks them and talks to its API.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser for the system user; the libraries come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${KAVO_DEBIAN}/postinst ${KAVO_DEBIAN}/prerm ${KAVO_DEBIAN}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
