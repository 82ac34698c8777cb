# Installation and the Debian packages.
#
# The build targets keep their short names (`server`, `client`); installed,
# they carry a common prefix, because a bare `server` or `client` in
# /usr/bin would clash with other programs and tell an operator nothing.
#
# Two install components, one Debian package each, as Debian splits a
# client from its server: a machine that only uploads gets neither the
# units nor libsystemd0. `cmake --install` installs both. A third package,
# empty, leads from imgxfer 1.0, which held both (see below).
set(IT_INSTALL_NAME imgxfer)
include(GNUInstallDirs)

# Relative to the prefix: systemd also reads units below /usr/local.
set(IT_SYSTEMD_UNITDIR "lib/systemd/system" CACHE PATH "where the service unit is installed")
set(IT_PACKAGE_MAINTAINER "Image transfer maintainers <imgxfer@example.org>" CACHE STRING
    "Maintainer field of the Debian packages")

set(it_server_command ${IT_INSTALL_NAME}-server)
set(it_client_command ${IT_INSTALL_NAME}-client)
# Each package's documents in a directory of its name, as Debian wants.
foreach(program server client)
  set(it_${program}_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${IT_INSTALL_NAME}-${program})
endforeach()

# install(TARGETS) cannot rename, so the programs go through install(PROGRAMS);
# its files are not stripped by `cmake --install --strip` or CPack, hence the
# explicit strip step.
foreach(program server client)
  install(PROGRAMS $<TARGET_FILE:${program}> DESTINATION ${CMAKE_INSTALL_BINDIR}
          RENAME ${IT_INSTALL_NAME}-${program} COMPONENT ${program})
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded --remove-section=.comment --remove-section=.note
                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${IT_INSTALL_NAME}-${program}\"
                      RESULT_VARIABLE strip_result)
      if(NOT strip_result EQUAL 0)
        message(FATAL_ERROR \"stripping ${IT_INSTALL_NAME}-${program} failed\")
      endif()
    endif()" COMPONENT ${program})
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
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT ${program})
endforeach()
add_custom_target(manual_pages ALL DEPENDS ${it_pages})

# The server's options for the service, Debian's way: a file in
# /etc/default (below the prefix's sysconfdir, which is /etc for /usr),
# shipped with every line commented, a configuration file of the server's
# package. It keeps the name it had when one package held both programs, so
# that an operator's changes stay where they were.
set(IT_DEFAULT_FILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/${IT_INSTALL_NAME})
# Its comments and the installed READMEs name the installed documents by
# their full paths.
set(IT_DOC_FULL_DIR ${CMAKE_INSTALL_PREFIX}/${it_server_docdir})
set(IT_CLIENT_DOC_FULL_DIR ${CMAKE_INSTALL_PREFIX}/${it_client_docdir})
if(IS_ABSOLUTE ${IT_SYSTEMD_UNITDIR})
  set(IT_UNIT_FULL_DIR ${IT_SYSTEMD_UNITDIR})
else()
  set(IT_UNIT_FULL_DIR ${CMAKE_INSTALL_PREFIX}/${IT_SYSTEMD_UNITDIR})
endif()
configure_file(deploy/imgxfer.default ${CMAKE_CURRENT_BINARY_DIR}/deploy/${IT_INSTALL_NAME}.default @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/deploy/${IT_INSTALL_NAME}.default
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default RENAME ${IT_INSTALL_NAME} COMPONENT server)

# The units name the installed server and that file by their full paths.
foreach(unit service socket)
  configure_file(deploy/imgxfer-server.${unit}.in ${CMAKE_CURRENT_BINARY_DIR}/deploy/${it_server_command}.${unit} @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/deploy/${it_server_command}.${unit} DESTINATION ${IT_SYSTEMD_UNITDIR}
          COMPONENT server)
endforeach()

# Debian wants the changelog of a native package compressed under this name,
# in the documents of every package the source builds.
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/deploy/changelog.gz
  COMMAND ${IT_GZIP} -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/deploy/changelog > ${CMAKE_CURRENT_BINARY_DIR}/deploy/changelog.gz
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/deploy/changelog
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/deploy/changelog.gz)

# The documents of an installed system name what is installed; the
# repository's README.md speaks of the source tree, so it stays there.
# Tags of the package checker that are accepted, each with its reason, go
# in each package too; only the checker reads them, and only inside the
# package: `cmake --install` leaves them out (their components are not part
# of it), CPack asks for them.
foreach(program server client)
  configure_file(deploy/${IT_INSTALL_NAME}-${program}.README.Debian.in
                 ${CMAKE_CURRENT_BINARY_DIR}/deploy/${program}/README.Debian @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/deploy/${program}/README.Debian deploy/copyright
                ${CMAKE_CURRENT_BINARY_DIR}/deploy/changelog.gz
          DESTINATION ${it_${program}_docdir} COMPONENT ${program})
  install(FILES deploy/${IT_INSTALL_NAME}-${program}.lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${IT_INSTALL_NAME}-${program}
          COMPONENT ${program}_lintian EXCLUDE_FROM_ALL)
endforeach()
# The package that only leads from imgxfer 1.0 to the two has its own
# copyright and changelog, and nothing else: not part of `cmake --install`.
install(FILES deploy/copyright ${CMAKE_CURRENT_BINARY_DIR}/deploy/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${IT_INSTALL_NAME} COMPONENT transitional EXCLUDE_FROM_ALL)
install(FILES deploy/haproxy.cfg deploy/haproxy-tls.cfg deploy/tls.md DESTINATION ${it_server_docdir}/examples COMPONENT server)
install(PROGRAMS deploy/rolling-restart.sh DESTINATION ${it_server_docdir}/examples COMPONENT server)

# The Debian packages: `cpack -G DEB` in a build configured with prefix /usr
# (scripts/build-package.sh does that with Debian's build flags), one
# package of each group of components.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL server server_lintian client client_lintian transitional)
set(CPACK_PACKAGE_NAME ${IT_INSTALL_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${IT_PACKAGE_MAINTAINER})
# The source both packages come from, named in their control files.
set(CPACK_DEBIAN_PACKAGE_SOURCE ${IT_INSTALL_NAME})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Up to 1.0 one package, imgxfer, held both programs; from 1.1 on its files
# are in these two. Each takes over the files it now holds (Replaces), and
# an installed imgxfer of before the split must go or be upgraded (Breaks),
# so that unpacking either over it does not fail on a file of both and no
# package is left that claims files it no longer has. That is Debian's way
# for files that move between packages; Conflicts is for packages that can
# never be unpacked together, which these can once imgxfer is 1.1.
set(it_before_split "${IT_INSTALL_NAME} (<< 1.1~)")
foreach(program server client)
  string(TOUPPER ${program} group)
  set(CPACK_COMPONENT_${group}_GROUP ${program})
  set(CPACK_COMPONENT_${group}_LINTIAN_GROUP ${program})
  set(CPACK_DEBIAN_${group}_PACKAGE_NAME ${IT_INSTALL_NAME}-${program})
  set(CPACK_DEBIAN_${group}_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_${group}_PACKAGE_BREAKS ${it_before_split})
  set(CPACK_DEBIAN_${group}_PACKAGE_REPLACES ${it_before_split})
endforeach()
# imgxfer itself goes on as an empty package that depends on both, as
# Debian's ssh does on openssh-client and openssh-server: an upgrade of a
# machine that has imgxfer 1.0 brings the two, and is an upgrade for 1.0's
# maintainer scripts, which then leave the service running. Were imgxfer
# removed instead, its prerm would stop the service, and a later purge of
# what a removal leaves (dpkg's "rc") would run its postrm, which takes away
# the links that enabled the units, now imgxfer-server's.
set(CPACK_COMPONENT_TRANSITIONAL_GROUP transitional)
set(CPACK_DEBIAN_TRANSITIONAL_PACKAGE_NAME ${IT_INSTALL_NAME})
set(CPACK_DEBIAN_TRANSITIONAL_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_TRANSITIONAL_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_TRANSITIONAL_PACKAGE_SECTION oldlibs)
set(CPACK_DEBIAN_TRANSITIONAL_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_TRANSITIONAL_PACKAGE_DEPENDS
    "${it_client_command} (>= ${PROJECT_VERSION}), ${it_server_command} (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TRANSITIONAL_DESCRIPTION "transitional package for ${it_client_command} and ${it_server_command}
Up to version 1.0 this package held the image upload client and server;
they are now in ${it_client_command} and ${it_server_command}, which this
package depends on. It can be removed once they are installed; a machine
that only uploads needs only ${it_client_command}.")
# The first line is the summary; CPack indents every line of the body
# itself, and an empty line becomes the " ." of an empty paragraph line.
set(CPACK_DEBIAN_SERVER_DESCRIPTION "image upload server over TCP
${it_server_command} waits on TCP port 26386 and stores the image files
that clients upload in its working directory; every connection is served
by a process of its own. The client is in the package ${it_client_command}.

The package includes systemd units that run the server as a dynamic user
in a sandbox, storing uploads in /var/lib/${IT_INSTALL_NAME}, on a socket the
manager holds, so that a restart refuses no client and cuts no session.
They are not enabled on installation. Examples put HAProxy in front of
several servers sharing one directory.")
set(CPACK_DEBIAN_CLIENT_DESCRIPTION "image upload client over TCP
${it_client_command} connects to an ${it_server_command} by host name,
forwards console lines and uploads image files under a name the user
types, or uploads the files named on its command line in one go.")
# The server loads libsystemd at run time under a service manager, which
# dpkg-shlibdeps cannot see; the rest is found by it. The client never
# needs it.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "libsystemd0")
# The options file is the operator's: an upgrade keeps their changes.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/deploy/conffiles "${IT_DEFAULT_FILE}\n")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/deploy/conffiles)
# The maintainer scripts of a package with services, as Debian's helpers
# write them: never enabled or started on installation, stopped on removal,
# every link gone on purge. Only the server's package has any.
foreach(script postinst prerm postrm)
  configure_file(deploy/package-scripts/${script}.in ${CMAKE_CURRENT_BINARY_DIR}/deploy/${script} @ONLY)
  list(APPEND CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/deploy/${script})
endforeach()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
