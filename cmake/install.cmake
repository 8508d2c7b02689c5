# Install rules and packaging.
#
# Installs the command, the session library with the Internet layer under it
# and their headers, a relocatable CMake package (find_package(pelmor), targets
# in the pelmor:: namespace) and, outside Windows, the manual page and each
# package's copyright file and changelog.  CPack
# turns the same install tree into a Debian package (cpack -G DEB) or, on
# Windows, a zip of the program.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PELMOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pelmor
    CACHE STRING "Where the CMake package files are installed, relative to the prefix")
mark_as_advanced(PELMOR_CMAKE_DIR)
set(PELMOR_MAINTAINER "pelmor maintainers <pelmor@localhost>"
    CACHE STRING "Maintainer named in the packages and the changelog, as \"Name <address>\"")

# --- the command ------------------------------------------------------------
install(TARGETS pelmor
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT Runtime)

# --- the library, its headers and the CMake package -------------------------
# pelmor_inet is exported with the session: it is static (or, on Windows, an
# interface naming the platform's libraries), so a program that links
# pelmor::pelmor_session needs it, and through it libcurl and Threads.  The
# reading of reply texts is inside both archives.
install(TARGETS pelmor_session pelmor_inet
  EXPORT pelmorTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  COMPONENT Development)
# A program writes #include <pelmor/ftpsession.h> with -I<prefix>/include;
# the header finds its inet/inet.h beside it.
install(FILES ${PROJECT_SOURCE_DIR}/session/ftpsession.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pelmor
  COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/inet/inet.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pelmor/inet
  COMPONENT Development)

install(EXPORT pelmorTargets
  NAMESPACE pelmor::
  FILE pelmorTargets.cmake
  DESTINATION ${PELMOR_CMAKE_DIR}
  COMPONENT Development)

# The config names the dependencies of the static layer only where it has
# them; on Windows the layer is the platform's own library.
if(WIN32)
  set(PELMOR_INET_POSIX 0)
else()
  set(PELMOR_INET_POSIX 1)
endif()
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/pelmorConfig.cmake.in
  ${PROJECT_BINARY_DIR}/pelmorConfig.cmake
  INSTALL_DESTINATION ${PELMOR_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/pelmorConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/pelmorConfig.cmake
  ${PROJECT_BINARY_DIR}/pelmorConfigVersion.cmake
  DESTINATION ${PELMOR_CMAKE_DIR}
  COMPONENT Development)

# --- the manual page and the documents ---------------------------------------
if(NOT WIN32)
  # Debian installs manual pages compressed; man(1) and mandoc read them so.
  find_program(PELMOR_GZIP gzip)
  mark_as_advanced(PELMOR_GZIP)
  set(PELMOR_MANPAGE_SOURCE ${PROJECT_SOURCE_DIR}/man/pelmor.1)
  if(PELMOR_GZIP)
    set(PELMOR_MANPAGE ${PROJECT_BINARY_DIR}/man/pelmor.1.gz)
    add_custom_command(
      OUTPUT ${PELMOR_MANPAGE}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E copy ${PELMOR_MANPAGE_SOURCE} ${PROJECT_BINARY_DIR}/man/pelmor.1
      # -n leaves the name and time out, so the package is reproducible.
      COMMAND ${PELMOR_GZIP} -9nf ${PROJECT_BINARY_DIR}/man/pelmor.1
      DEPENDS ${PELMOR_MANPAGE_SOURCE}
      COMMENT "Compressing the manual page"
      VERBATIM)
    add_custom_target(pelmor_manpage ALL DEPENDS ${PELMOR_MANPAGE})
  else()
    set(PELMOR_MANPAGE ${PELMOR_MANPAGE_SOURCE})
  endif()
  install(FILES ${PELMOR_MANPAGE}
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT Runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md
    DESTINATION ${CMAKE_INSTALL_DOCDIR}
    COMPONENT Runtime)

  # Debian wants each package's copyright file and changelog (compressed)
  # in its own /usr/share/doc/<package>.
  configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${PROJECT_BINARY_DIR}/doc/changelog.txt @ONLY)
  if(PELMOR_GZIP)
    set(PELMOR_CHANGELOG ${PROJECT_BINARY_DIR}/doc/changelog.gz)
    add_custom_command(
      OUTPUT ${PELMOR_CHANGELOG}
      COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_BINARY_DIR}/doc/changelog.txt ${PROJECT_BINARY_DIR}/doc/changelog
      COMMAND ${PELMOR_GZIP} -9nf ${PROJECT_BINARY_DIR}/doc/changelog
      DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog.txt
      COMMENT "Compressing the changelog"
      VERBATIM)
    add_custom_target(pelmor_changelog ALL DEPENDS ${PELMOR_CHANGELOG})
  else()
    set(PELMOR_CHANGELOG ${PROJECT_BINARY_DIR}/doc/changelog.txt)
  endif()
  foreach(component_package Runtime:pelmor Development:libpelmor-dev)
    string(REPLACE ":" ";" component_package ${component_package})
    list(GET component_package 0 component)
    list(GET component_package 1 package)
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/copyright ${PELMOR_CHANGELOG}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
      COMPONENT ${component})
  endforeach()
endif()

# --- packages -----------------------------------------------------------------
# As Debian splits them: pelmor, the program and its manual page (Runtime),
# and libpelmor-dev, the headers, the static libraries and the CMake package
# (Development).  cpack -G DEB builds both.

set(CPACK_PACKAGE_NAME pelmor)
set(CPACK_PACKAGE_VENDOR pelmor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${PELMOR_MAINTAINER}")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\.git/;__pycache__;/bench/work/")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Read a file from an FTP server")
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL Runtime Development)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PELMOR_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

  # The lines of a description are kept short for the control file; the
  # first is the summary.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME pelmor)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
  string(JOIN "\n" CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "Read a file from an FTP server"
    "pelmor logs on to an FTP server, retrieves one file, or a list of files"
    "read from standard input, in binary mode over one connection, and"
    "disconnects. An output file is replaced only once its transfer is"
    "complete.")
  find_program(PELMOR_DPKG_SHLIBDEPS dpkg-shlibdeps)
  mark_as_advanced(PELMOR_DPKG_SHLIBDEPS)
  if(PELMOR_DPKG_SHLIBDEPS)
    # Names the packages of the libraries the program is linked with: the
    # libcurl runtime, libcrypto and zlib (the digests of -i), the C and C++
    # libraries.  Without dpkg-shlibdeps libcurl4 stands for all three: it
    # depends on the other two.
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libcurl4 (>= 7.68)")
  endif()

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libpelmor-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  string(JOIN "\n" CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "FTP session library of pelmor (development files)"
    "CFtpSession logs on to an FTP server, retrieves, stores and lists files"
    "in binary mode, and reports every status and error message through a"
    "callback. This package holds its headers, the static libraries and a"
    "CMake package (find_package(pelmor)).")
  # A program linked with the static libraries links libcurl too.
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libcurl4-openssl-dev | libcurl-dev")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS "cmake (>= 3.25)")
endif()

include(CPack)
