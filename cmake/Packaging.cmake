# Install rules and the Debian package. Included last from the top-level
# CMakeLists.txt, once the micwatch target exists.
#
#   cmake --install build [--prefix DIR]   DIR/bin/micwatch, DIR/share/man/man1/micwatch.1
#   cd build && cpack -G DEB               micwatch_<version>-<release>_<arch>.deb, into /usr,
#                                          the systemd unit into /lib/systemd/system; the
#                                          release is the newest entry's in cmake/debian/changelog
#
# Only the components below are installed or packaged. Nothing else in the
# build (tests, benchmarks, libraries found for them) has install rules, and
# the package takes the named components only, so none could slip in anyway.

include(GNUInstallDirs)

set(MICWATCH_MANUAL ${PROJECT_SOURCE_DIR}/man/micwatch.1)

install(TARGETS micwatch
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT micwatch)
install(FILES ${MICWATCH_MANUAL}
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT manual)

# `sudo cmake --install build` leaves a root-owned install_manifest.txt in
# the build tree, and a later `cmake --install build --prefix ~/.local` by
# its owner would then fail to write its own list at the very end. The list
# is written after every install rule has run: removing the old one first
# (allowed to the owner of the build tree) lets each install write its own.
install(CODE "file(REMOVE \"${PROJECT_BINARY_DIR}/install_manifest.txt\")")

# Removes what `cmake --install build [--prefix DIR]` installed, with the same
# prefix: `[sudo] cmake [-D PREFIX=DIR] -P build/uninstall.cmake`. It names
# the two files itself rather than reading install_manifest.txt, which holds
# only the last install from the build tree, whatever its prefix was.
configure_file(${CMAKE_CURRENT_LIST_DIR}/uninstall.cmake.in ${PROJECT_BINARY_DIR}/uninstall.cmake @ONLY)

# Debian packages carry their manual pages gzipped (-n: no name or time stamp
# inside, so the same page always packs to the same bytes). The packed page is
# installed only when asked for by component, as the package asks for it.
find_program(MICWATCH_GZIP gzip)
if(MICWATCH_GZIP)
  set(MICWATCH_PACKED_MANUAL ${PROJECT_BINARY_DIR}/man/micwatch.1.gz)
  add_custom_command(
    OUTPUT ${MICWATCH_PACKED_MANUAL}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${MICWATCH_GZIP} -9 -n -c ${MICWATCH_MANUAL} > ${MICWATCH_PACKED_MANUAL}
    DEPENDS ${MICWATCH_MANUAL}
    COMMENT "Packing the manual page"
    VERBATIM)
  add_custom_target(micwatch_packed_manual ALL DEPENDS ${MICWATCH_PACKED_MANUAL})
  install(FILES ${MICWATCH_PACKED_MANUAL}
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT packed_manual
          EXCLUDE_FROM_ALL)
  set(MICWATCH_PACKAGE_MANUAL_COMPONENT packed_manual)
else()
  set(MICWATCH_PACKAGE_MANUAL_COMPONENT manual)
endif()

# The system service's unit, in the package only: where units go belongs to
# the distribution, not to the prefix, and `cmake --install` leaves the system
# alone. Debian 12 keeps packaged units in /lib/systemd/system (later releases
# in /usr/lib/systemd/system, which the other is merged with). The package
# only ships it: enabling the service is the administrator's choice, so there
# are no maintainer scripts, and removing the package removes the file.
set(MICWATCH_SYSTEMD_UNIT_DIR /lib/systemd/system
    CACHE PATH "Where the Debian package puts micwatch.service")
install(FILES ${PROJECT_SOURCE_DIR}/systemd/micwatch.service
        DESTINATION ${MICWATCH_SYSTEMD_UNIT_DIR}
        COMPONENT systemd_unit
        EXCLUDE_FROM_ALL)

# The package's own documents, as Debian policy asks of every package:
# /usr/share/doc/micwatch/copyright in the machine-readable format, and the
# Debian changelog, gzipped like the manual; and lintian's overrides. They
# belong to the package, not to a source build, so `cmake --install` leaves
# them out.
set(MICWATCH_DEBIAN_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)
install(FILES ${MICWATCH_DEBIAN_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT package_docs
        EXCLUDE_FROM_ALL)
# What lintian is told to let pass, each with its reason in the file.
install(FILES ${MICWATCH_DEBIAN_DIR}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME micwatch
        COMPONENT package_docs
        EXCLUDE_FROM_ALL)
if(MICWATCH_GZIP)
  set(MICWATCH_PACKED_CHANGELOG ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
  add_custom_command(
    OUTPUT ${MICWATCH_PACKED_CHANGELOG}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/debian
    COMMAND ${MICWATCH_GZIP} -9 -n -c ${MICWATCH_DEBIAN_DIR}/changelog > ${MICWATCH_PACKED_CHANGELOG}
    DEPENDS ${MICWATCH_DEBIAN_DIR}/changelog
    COMMENT "Packing the Debian changelog"
    VERBATIM)
  add_custom_target(micwatch_packed_changelog ALL DEPENDS ${MICWATCH_PACKED_CHANGELOG})
  install(FILES ${MICWATCH_PACKED_CHANGELOG}
          DESTINATION ${CMAKE_INSTALL_DOCDIR}
          COMPONENT package_docs
          EXCLUDE_FROM_ALL)
endif()

# The package's version is the changelog's newest entry: its upstream part
# should be the project's version (scripts/check-package fails when it is
# not), and the Debian release after the dash is taken from there, so that a
# rebuilt package is a new changelog entry and nothing else.
file(STRINGS ${MICWATCH_DEBIAN_DIR}/changelog micwatch_changelog_top LIMIT_COUNT 1)
if(NOT micwatch_changelog_top MATCHES "^micwatch \\([^)]+-([0-9A-Za-z.+~]+)\\) ")
  message(FATAL_ERROR "${MICWATCH_DEBIAN_DIR}/changelog does not start with an entry "
                      "\"micwatch (VERSION-RELEASE) ...\": \"${micwatch_changelog_top}\"")
endif()
set(MICWATCH_DEBIAN_RELEASE ${CMAKE_MATCH_1})

set(MICWATCH_PACKAGE_MAINTAINER "micwatch maintainers <maintainers@micwatch.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME micwatch)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "micwatch maintainers")
set(CPACK_PACKAGE_CONTACT "${MICWATCH_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "print which processes are capturing audio input")
# Lines of the long description stay within Debian's 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "micwatch prints one compact JSON line on standard output for every change
in the set of processes that are capturing audio input: process id,
application id and process name of each. It reads the PipeWire graph where
PipeWire is the sound server, else asks the server over the PulseAudio
protocol, and looks at the ALSA capture devices the kernel shows. It is
meant to be run by another program, which stops it by closing its standard
input.
.
Run as root, as the included systemd service does, it watches every user's
session, each through a confined worker running as that user.")
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debian ships stripped binaries; the symbols would only be for a -dbgsym
# package, which CPack does not make.
set(CPACK_STRIP_FILES ON)
# The staged directories made 0755, not left with the builder's umask
# (the script says why). Files get their modes from the install rules (0755
# for the program, 0644 for the rest); CPack's archive makes every entry
# root:root, whoever builds it.
set(CPACK_PRE_BUILD_SCRIPTS ${MICWATCH_DEBIAN_DIR}/staged-directories.cmake)
# The program, its manual, the unit and the package's documents, nothing else.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};micwatch;/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};${MICWATCH_PACKAGE_MANUAL_COMPONENT};/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};systemd_unit;/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};package_docs;/")

set(CPACK_DEBIAN_PACKAGE_NAME micwatch)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${MICWATCH_DEBIAN_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MICWATCH_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the libraries the binary links, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libpulse is loaded at run time, only where no PipeWire daemon answers, so
# dpkg-shlibdeps does not see it; libpipewire is there wherever its daemon
# is, and needed nowhere else.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpulse0")

include(CPack)
