# Debian packages (cpack -G DEB in a build folder): quenvarox-cli, the command line without Qt,
# and quenvarox, the window. Their library dependencies are read off the programs
# (dpkg-shlibdeps); OpenSSL is opened at run time, so libssl3 is recommended, not required.
# Configure a package build with -DCMAKE_INSTALL_PREFIX=/usr (scripts/package.sh does): the
# programs are built knowing their installed folder, which keeps their settings out of it.
include(GNUInstallDirs)

set(QVX_PACKAGING ${PROJECT_SOURCE_DIR}/packaging)
set(QVX_DOC_FILES_DIR ${PROJECT_BINARY_DIR}/package-doc)
file(MAKE_DIRECTORY ${QVX_DOC_FILES_DIR})
# Compressed as Debian wants it, without a time stamp so that the packages build the same twice.
add_custom_command(OUTPUT ${QVX_DOC_FILES_DIR}/changelog.Debian.gz
  COMMAND gzip -9nc ${QVX_PACKAGING}/changelog > ${QVX_DOC_FILES_DIR}/changelog.Debian.gz
  DEPENDS ${QVX_PACKAGING}/changelog)
add_custom_target(package_doc ALL DEPENDS ${QVX_DOC_FILES_DIR}/changelog.Debian.gz)

set(QVX_COMPONENTS cli)
if(TARGET quenvarox)
  list(APPEND QVX_COMPONENTS window)
endif()
foreach(component IN LISTS QVX_COMPONENTS)
  set(package quenvarox-cli)
  if(component STREQUAL "window")
    set(package quenvarox)
  endif()
  install(FILES ${QVX_PACKAGING}/copyright ${QVX_DOC_FILES_DIR}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()
if(TARGET quenvarox)
  install(TARGETS quenvarox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT window)
  install(FILES ${QVX_PACKAGING}/quenvarox.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT window)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${QVX_COMPONENTS})
set(CPACK_PACKAGE_NAME quenvarox)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Quenvarox developers")
set(CPACK_PACKAGE_CONTACT "The Quenvarox developers <packages@quenvarox.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

set(CPACK_DEBIAN_CLI_PACKAGE_NAME quenvarox-cli)
set(CPACK_DEBIAN_CLI_PACKAGE_RECOMMENDS "libssl3")
# A synopsis line, then the extended description (lines within 80 columns).
set(CPACK_COMPONENT_CLI_DESCRIPTION "check an outgoing mail account from the command line
quenvarox-cli sends a test mail through an SMTP account with its own client
and reports every failed stage with the reading of the server's status code,
with hints for the next step, a masked transcript, JSON, probes that send no
mail, a monitoring status line and many accounts in one run.")
set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME quenvarox)
set(CPACK_DEBIAN_WINDOW_PACKAGE_RECOMMENDS "libssl3, fonts-wine, quenvarox-cli")
set(CPACK_COMPONENT_WINDOW_DESCRIPTION "check an outgoing mail account in a window
Quenvarox tells in one click whether an outgoing mail account works: it
composes a test mail, delivers it through its own SMTP client and shows every
failed stage with the reading of the server's status code.")
include(CPack)
