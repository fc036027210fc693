# Installation and the Debian package.
#
#   cmake --install BUILD [--prefix P]   P/bin/brimlet, P/share/man/man1/brimlet.1.gz,
#                                        P/lib/systemd/user/brimlet.service,
#                                        P/share/doc/brimlet/README.md
#   cpack --config BUILD/CPackConfig.cmake   (from BUILD) brimlet_VERSION_ARCH.deb, prefix /usr
#                                        (ARCH the target's: arm64 from cmake/aarch64-linux-gnu.cmake)
#
# The unit's ExecStart names the installed binary, so the unit is written at
# install time, when the prefix in force is known (cpack installs with /usr,
# a plain install with CMAKE_INSTALL_PREFIX or --prefix).

include(GNUInstallDirs)

set(BRIMLET_VERSION "0.1.0" CACHE STRING "The version of the installed package")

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

# The systemd user unit, with the installed binary's path filled in.
set(BRIMLET_UNIT_TEMPLATE ${CMAKE_CURRENT_SOURCE_DIR}/packaging/brimlet.service.in)
set(BRIMLET_UNIT_STAGE ${CMAKE_CURRENT_BINARY_DIR}/packaging/brimlet.service)
install(CODE "
  set(BRIMLET_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/brimlet\")
  configure_file(\"${BRIMLET_UNIT_TEMPLATE}\" \"${BRIMLET_UNIT_STAGE}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES \"${BRIMLET_UNIT_STAGE}\")
")

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package. Its dependencies are worked out by dpkg-shlibdeps from
# the libraries the binary really links (libc6, libgcc-s1, libstdc++6, libssl3,
# libqrencode4; Boost is used as headers only, Boost.Context linked in).
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "brimlet")
set(CPACK_PACKAGE_VERSION "${BRIMLET_VERSION}")
set(CPACK_PACKAGE_VENDOR "brimlet")
set(CPACK_PACKAGE_CONTACT "brimlet maintainers <brimlet@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "receive files over the local network into one drop directory")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"receive files over the local network into one drop directory
 brimlet is a small HTTP server. A phone, a script or another computer posts
 files to it in a multipart form, with a shared token in a request header; it
 stores each file under a name that clashes with nothing already there. Anyone
 on the network can open an HTML list of the received files and download them
 back. It is configured by environment variables only and comes with a
 systemd user unit.")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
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
