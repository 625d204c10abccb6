# The Debian package: `cmake --build BUILD --target package` (README).
# kavod and kavoctl in /usr/bin, the systemd unit, the contrib files and the
# docs; Depends computed from the shared libraries by dpkg-shlibdeps; the
# kavo system user made by the maintainer scripts in contrib/debian.

install(FILES ${PROJECT_SOURCE_DIR}/contrib/systemd/kavod.service DESTINATION lib/systemd/system)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/contrib/prometheus ${PROJECT_SOURCE_DIR}/contrib/grafana
                  ${PROJECT_SOURCE_DIR}/contrib/nginx
        DESTINATION share/kavo)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION share/doc/kavo)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/kavo)
if(TARGET kavoctl)
  install(TARGETS kavoctl RUNTIME DESTINATION bin)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavo)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_CONTACT "kavo maintainers <kavo@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "kavo proof-of-stake ledger node")
set(CPACK_PACKAGE_DESCRIPTION
    "A single-process node of a small proof-of-stake ledger: a JSON API on port 8080,\nPrometheus metrics on port 9100, and a systemd unit running it as its own user.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser for the system user; the libraries come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/contrib/debian/postinst ${PROJECT_SOURCE_DIR}/contrib/debian/prerm
    ${PROJECT_SOURCE_DIR}/contrib/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
