# Installation and the Debian package.
#
#   cmake --install BUILD [--prefix P]   P/bin/brimlet, P/share/man/man1/brimlet.1.gz,
#                                        P/lib/systemd/user/brimlet.service (the user unit),
#                                        P/lib/systemd/system/brimlet.service (the system unit),
#                                        P/lib/sysusers.d/brimlet.conf (its user),
#                                        ETC/brimlet/env (its settings, all commented out),
#                                        P/share/doc/brimlet/{README.md,copyright,changelog.gz}
#                                        where ETC is /etc for the prefix /usr, else P/etc
#   cpack --config BUILD/CPackConfig.cmake   (from BUILD) brimlet_VERSION_ARCH.deb, prefix /usr
#                                        (ARCH the target's: arm64 from cmake/aarch64-linux-gnu.cmake)
#
# The units name the installed binary and settings file, so they are written
# at install time, when the prefix in force is known (cpack installs with
# /usr, a plain install with CMAKE_INSTALL_PREFIX or --prefix).

include(GNUInstallDirs)

set(BRIMLET_VERSION "0.1.0" CACHE STRING "The version of the installed package")
# The package's Maintainer field and the changelog's signature. The default
# names no real address, which lintian reports (bogus-mail-host) until one
# is set: -DBRIMLET_MAINTAINER="Jane Doe <jane@example.org>".
set(BRIMLET_MAINTAINER "brimlet maintainers <brimlet@localhost>" CACHE STRING
    "The Debian package's maintainer: Name <address>")

install(TARGETS brimlet RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The man page, compressed as Debian keeps them.
find_program(BRIMLET_GZIP gzip REQUIRED)
set(BRIMLET_MAN_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/man/brimlet.1)
set(BRIMLET_MAN_GZ ${CMAKE_CURRENT_BINARY_DIR}/man/brimlet.1.gz)
add_custom_command(
  OUTPUT ${BRIMLET_MAN_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
  COMMAND ${BRIMLET_GZIP} -9 -n -c ${BRIMLET_MAN_SOURCE} > ${BRIMLET_MAN_GZ}
  DEPENDS ${BRIMLET_MAN_SOURCE}
  COMMENT "Compressing the man page")
add_custom_target(brimlet_man ALL DEPENDS ${BRIMLET_MAN_GZ})
install(FILES ${BRIMLET_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The systemd units, with the installed binary's path filled in, and the
# system unit's settings file. /etc belongs to the system for the prefix
# /usr (the package's); any other prefix keeps its own etc.
set(BRIMLET_USER_UNIT_TEMPLATE ${CMAKE_CURRENT_SOURCE_DIR}/packaging/brimlet.service.in)
set(BRIMLET_SYSTEM_UNIT_TEMPLATE ${CMAKE_CURRENT_SOURCE_DIR}/packaging/brimlet-system.service.in)
set(BRIMLET_STAGE ${CMAKE_CURRENT_BINARY_DIR}/packaging)
install(CODE "
  set(BRIMLET_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/brimlet\")
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(BRIMLET_ETC /etc)
  else()
    set(BRIMLET_ETC \"\${CMAKE_INSTALL_PREFIX}/etc\")
  endif()
  set(BRIMLET_SETTINGS \"\${BRIMLET_ETC}/brimlet/env\")
  configure_file(\"${BRIMLET_USER_UNIT_TEMPLATE}\" \"${BRIMLET_STAGE}/user/brimlet.service\" @ONLY)
  configure_file(\"${BRIMLET_SYSTEM_UNIT_TEMPLATE}\" \"${BRIMLET_STAGE}/system/brimlet.service\" @ONLY)
  foreach(kind user system)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/\${kind}\" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
         FILES \"${BRIMLET_STAGE}/\${kind}/brimlet.service\")
  endforeach()
  file(INSTALL DESTINATION \"\${BRIMLET_ETC}/brimlet\" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES \"${CMAKE_CURRENT_SOURCE_DIR}/packaging/env\")
")
install(FILES packaging/sysusers.conf DESTINATION lib/sysusers.d RENAME brimlet.conf)

# The documents Debian asks of every package: the license in its copyright
# file, and the changelog, compressed, signed by the maintainer.
set(BRIMLET_CHANGELOG ${BRIMLET_STAGE}/changelog)
configure_file(packaging/changelog.in ${BRIMLET_CHANGELOG} @ONLY)
add_custom_command(
  OUTPUT ${BRIMLET_CHANGELOG}.gz
  COMMAND ${BRIMLET_GZIP} -9 -n -c ${BRIMLET_CHANGELOG} > ${BRIMLET_CHANGELOG}.gz
  DEPENDS ${BRIMLET_CHANGELOG}
  COMMENT "Compressing the changelog")
add_custom_target(brimlet_changelog ALL DEPENDS ${BRIMLET_CHANGELOG}.gz)
install(FILES packaging/copyright ${BRIMLET_CHANGELOG}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package. Its dependencies are worked out by dpkg-shlibdeps from
# the libraries the binary really links (libc6, libgcc-s1, libstdc++6, libssl3,
# libqrencode4; Boost is used as headers only, Boost.Context linked in).
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "brimlet")
set(CPACK_PACKAGE_VERSION "${BRIMLET_VERSION}")
set(CPACK_PACKAGE_VENDOR "brimlet")
set(CPACK_PACKAGE_CONTACT "${BRIMLET_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BRIMLET_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "receive files over the local network into one drop directory")
# CPack puts the summary on the Description line itself and indents each
# line of this, the long description under it, which must not repeat it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"brimlet is a small HTTP server. A phone, a script or another computer posts
files to it in a multipart form, with a shared token in a request header; it
stores each file under a name that clashes with nothing already there. Anyone
on the network can open an HTML list of the received files and download them
back. It is configured by environment variables only. It comes with a systemd
user unit for desktops and a system unit, installed but neither enabled nor
started, for machines that nobody logs in to.")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts (the service's user, systemd told of the unit, a
# running service stopped on removal) and the settings file as a conffile,
# so that an upgrade keeps what the administrator changed.
file(WRITE ${BRIMLET_STAGE}/conffiles "/etc/brimlet/env\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst ${CMAKE_CURRENT_SOURCE_DIR}/packaging/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm ${BRIMLET_STAGE}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack names the package for the machine that builds it (dpkg
# --print-architecture); a cross build's is the target's. dpkg-shlibdeps
# finds the target's libraries in their multiarch directories.
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  else()
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
  endif()
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
