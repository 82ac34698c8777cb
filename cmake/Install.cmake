# Installation and the Debian package.
#
# The build targets keep their short names (`server`, `client`); installed,
# they carry a common prefix, because a bare `server` or `client` in
# /usr/bin would clash with other programs and tell an operator nothing.
set(IT_INSTALL_NAME imgxfer)
set(CMAKE_INSTALL_DOCDIR "share/doc/${IT_INSTALL_NAME}" CACHE PATH "documentation root (DATAROOTDIR/doc/${IT_INSTALL_NAME})")
include(GNUInstallDirs)

# Relative to the prefix: systemd also reads units below /usr/local.
set(IT_SYSTEMD_UNITDIR "lib/systemd/system" CACHE PATH "where the service unit is installed")
set(IT_PACKAGE_MAINTAINER "Image transfer maintainers <imgxfer@example.org>" CACHE STRING
    "Maintainer field of the Debian package")

set(it_server_command ${IT_INSTALL_NAME}-server)
set(it_client_command ${IT_INSTALL_NAME}-client)

# install(TARGETS) cannot rename, so the programs go through install(PROGRAMS);
# its files are not stripped by `cmake --install --strip` or CPack, hence the
# explicit strip step.
foreach(program server client)
  install(PROGRAMS $<TARGET_FILE:${program}> DESTINATION ${CMAKE_INSTALL_BINDIR}
          RENAME ${IT_INSTALL_NAME}-${program})
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded --remove-section=.comment --remove-section=.note
                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${IT_INSTALL_NAME}-${program}\"
                      RESULT_VARIABLE strip_result)
      if(NOT strip_result EQUAL 0)
        message(FATAL_ERROR \"stripping ${IT_INSTALL_NAME}-${program} failed\")
      endif()
    endif()")
endforeach()

# Manual pages are written by hand and installed compressed, as man expects
# them on Debian; -n keeps the archive byte for byte reproducible.
find_program(IT_GZIP gzip REQUIRED)
set(it_pages)
foreach(program server client)
  set(page ${IT_INSTALL_NAME}-${program}.1)
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND ${IT_GZIP} -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/man/${page} > ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/man/${page}
    COMMENT "Compressing manual page ${page}"
    VERBATIM)
  list(APPEND it_pages ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
endforeach()
add_custom_target(manual_pages ALL DEPENDS ${it_pages})
install(FILES ${it_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The server's options for the service, Debian's way: a file in
# /etc/default (below the prefix's sysconfdir, which is /etc for /usr),
# shipped with every line commented, a configuration file of the package.
set(IT_DEFAULT_FILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/${IT_INSTALL_NAME})
# Its comments and the installed README name the installed documents by
# their full paths.
set(IT_DOC_FULL_DIR ${CMAKE_INSTALL_FULL_DOCDIR})
if(IS_ABSOLUTE ${IT_SYSTEMD_UNITDIR})
  set(IT_UNIT_FULL_DIR ${IT_SYSTEMD_UNITDIR})
else()
  set(IT_UNIT_FULL_DIR ${CMAKE_INSTALL_PREFIX}/${IT_SYSTEMD_UNITDIR})
endif()
configure_file(deploy/imgxfer.default ${CMAKE_CURRENT_BINARY_DIR}/deploy/${IT_INSTALL_NAME}.default @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/deploy/${IT_INSTALL_NAME}.default
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default RENAME ${IT_INSTALL_NAME})

# The units name the installed server and that file by their full paths.
foreach(unit service socket)
  configure_file(deploy/imgxfer-server.${unit}.in ${CMAKE_CURRENT_BINARY_DIR}/deploy/${it_server_command}.${unit} @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/deploy/${it_server_command}.${unit} DESTINATION ${IT_SYSTEMD_UNITDIR})
endforeach()

# The documents of an installed system name what is installed; the
# repository's README.md speaks of the source tree, so it stays there.
configure_file(deploy/README.Debian.in ${CMAKE_CURRENT_BINARY_DIR}/deploy/README.Debian @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/deploy/README.Debian deploy/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES deploy/haproxy.cfg deploy/haproxy-tls.cfg deploy/tls.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(PROGRAMS deploy/rolling-restart.sh DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# Tags of the package checker that are accepted, each with its reason. Only
# the checker reads them, and only inside the package: `cmake --install`
# leaves them out, CPack asks for them by their component.
install(FILES deploy/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME ${IT_INSTALL_NAME} COMPONENT package_only EXCLUDE_FROM_ALL)
# Debian wants the changelog of a native package compressed under this name.
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/deploy/changelog.gz
  COMMAND ${IT_GZIP} -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/deploy/changelog > ${CMAKE_CURRENT_BINARY_DIR}/deploy/changelog.gz
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/deploy/changelog
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/deploy/changelog.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/deploy/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package: `cpack -G DEB` in a build configured with prefix /usr
# (scripts/build-package.sh does that with Debian's build flags).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${IT_INSTALL_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${IT_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "image upload server and client over TCP")
# CPack puts the summary first and indents every line of the body itself;
# an empty line becomes the " ." of an empty paragraph line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${it_server_command} waits on TCP port 26386 and stores the image files
that clients upload in its working directory; every connection is served
by a process of its own. ${it_client_command} connects to it by host name,
forwards console lines and uploads files under a name the user types.

The package includes systemd units that run the server as a dynamic user
in a sandbox, storing uploads in /var/lib/${IT_INSTALL_NAME}, on a socket the
manager holds, so that a restart refuses no client and cuts no session.
They are not enabled on installation.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The server loads libsystemd at run time under a service manager, which
# dpkg-shlibdeps cannot see; the rest is found by it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsystemd0")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The options file is the operator's: an upgrade keeps their changes.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/deploy/conffiles "${IT_DEFAULT_FILE}\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/deploy/conffiles)
# The maintainer scripts of a package with services, as Debian's helpers
# write them: never enabled or started on installation, stopped on removal,
# every link gone on purge.
foreach(script postinst prerm postrm)
  configure_file(deploy/package-scripts/${script}.in ${CMAKE_CURRENT_BINARY_DIR}/deploy/${script} @ONLY)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/deploy/${script})
endforeach()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# One package: everything `cmake --install` puts in place, and what only
# the package carries.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/"
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};package_only;/")
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
