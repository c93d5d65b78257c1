# What the Debian package carries besides the install rules of the executables: the AppStream metadata and the
# manual pages; and the package itself (CPack, `scripts/package`).
include(GNUInstallDirs)

# The date of this version's release, for the metadata and the manual pages.
set(VORLANTI_RELEASE_DATE "2026-12-16")

set(ANCHORS_PATH "${VORLANTI_ANCHORS_INSTALLED}")
configure_file(VorlantiHelper/linux/vorlanti-helper.metainfo.xml.in
               ${PROJECT_BINARY_DIR}/package/${VORLANTI_APP_ID}.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/${VORLANTI_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

set(manual_pages)
foreach(page VorlantiHelper/linux/vorlanti-helper.1 tools/vorlanti-codesign/vorlanti-codesign.1)
  cmake_path(GET page FILENAME name)
  configure_file(${page}.in ${PROJECT_BINARY_DIR}/package/${name} @ONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/package/${name}.gz
    COMMAND gzip -9nkf ${PROJECT_BINARY_DIR}/package/${name}
    DEPENDS ${PROJECT_BINARY_DIR}/package/${name}
    VERBATIM)
  list(APPEND manual_pages ${PROJECT_BINARY_DIR}/package/${name}.gz)
endforeach()
add_custom_target(manual-pages ALL DEPENDS ${manual_pages})
install(FILES ${manual_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Installing (and so packaging) takes what is built; it does not build every target first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlanti-helper)
set(CPACK_PACKAGE_VENDOR "Vorlanti")
set(CPACK_PACKAGE_CONTACT "Vorlanti <helper@vorlanti.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps the plug-ins of a Vorlanti account installed")
set(CPACK_PACKAGE_DESCRIPTION
    "Vorlanti Helper links this computer to an account on the Vorlanti audio plug-in service and keeps the\n"
    "account's plug-ins installed: it checks the account every five minutes, places each new plug-in that\n"
    "Vorlanti signed, and removes withdrawn ones.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The paths built into the executable (its anchors, the desktop file's Exec) are those of the install prefix.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# The executable is signed as it was linked: stripping it would break its signature.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so no linked library names them: the Secret Service client under QtKeychain, and the SVG
# reader for the tray icon.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsecret-1-0, libqt6svg6")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
include(cmake/apt_source.cmake)
include(CPack)
