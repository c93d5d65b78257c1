# What the Debian package carries besides the install rules of the executables: the AppStream metadata and the
# manual pages; and the package itself (CPack, `scripts/package`).
include(GNUInstallDirs)

# The date of this version's release, for the metadata, the manual pages and the changelog.
set(VORLANTI_RELEASE_DATE "2026-12-16")
execute_process(COMMAND date -u -R -d "${VORLANTI_RELEASE_DATE}" OUTPUT_VARIABLE VORLANTI_RELEASE_DATE_RFC2822
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

set(ANCHORS_PATH "${VORLANTI_ANCHORS_INSTALLED}")
set(SIGNATURE_PATH "${VORLANTI_SIGNATURE_INSTALLED}")
configure_file(VorlantiHelper/linux/vorlanti-helper.metainfo.xml.in
               ${PROJECT_BINARY_DIR}/package/${VORLANTI_APP_ID}.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/${VORLANTI_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The pages of the packaged programs, and vorlanti-check's, which the package does not carry (read it with
# `man -l <build>/package/vorlanti-check.1`).
set(manual_pages)
foreach(page VorlantiHelper/linux/vorlanti-helper.1 tools/vorlanti-codesign/vorlanti-codesign.1
             tools/vorlanti-check/vorlanti-check.1)
  cmake_path(GET page FILENAME name)
  configure_file(${page}.in ${PROJECT_BINARY_DIR}/package/${name} @ONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/package/${name}.gz
    COMMAND gzip -9nkf ${PROJECT_BINARY_DIR}/package/${name}
    DEPENDS ${PROJECT_BINARY_DIR}/package/${name}
    VERBATIM)
  list(APPEND manual_pages ${PROJECT_BINARY_DIR}/package/${name}.gz)
endforeach()
add_custom_target(manual-pages ALL DEPENDS ${manual_pages})
list(FILTER manual_pages EXCLUDE REGEX "vorlanti-check")
install(FILES ${manual_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# What Debian asks of every package besides its programs: the copyright in machine-readable form, the
# changelog (the package is native: we make both the program and its package, so it is changelog.gz), and the
# findings of lintian that are deliberate, each with its reason in the file.
set(doc_folder ${CMAKE_INSTALL_DATADIR}/doc/vorlanti-helper)
configure_file(cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/package/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/package/changelog.gz
  COMMAND gzip -9nkf ${PROJECT_BINARY_DIR}/package/changelog
  DEPENDS ${PROJECT_BINARY_DIR}/package/changelog
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/package/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/package/changelog.gz cmake/debian/copyright DESTINATION ${doc_folder})
install(FILES cmake/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME vorlanti-helper)

# Every executable but the helper is stripped as it is installed; the helper stays as it was signed.
install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded --remove-section=.comment
                                      --remove-section=.note
                                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vorlanti-codesign\"
                              COMMAND_ERROR_IS_FATAL ANY)")

# Installing (and so packaging) takes what is built; it does not build every target first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlanti-helper)
set(CPACK_PACKAGE_VENDOR "Vorlanti")
set(CPACK_PACKAGE_CONTACT "Vorlanti <helper@vorlanti.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps the plug-ins of a Vorlanti account installed")
# One string (a list of several would be joined with ';'), in lines short enough for package managers.
set(CPACK_PACKAGE_DESCRIPTION
    "Vorlanti Helper links this computer to an account on the Vorlanti audio\n\
plug-in service and keeps the account's plug-ins installed: it checks the\n\
account every five minutes, places each new plug-in that Vorlanti signed,\n\
and removes withdrawn ones.")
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
