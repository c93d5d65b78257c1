# The package's APT source: the deb822 entry of the helper's repository, and the repository's signing key, so that
# apt, unattended-upgrades and PackageKit all see new builds of the helper. The entry is a conffile (dpkg keeps a
# user's change to it and removes it at purge); the key lives under /usr/share/keyrings, named by the entry's
# Signed-By, so that it vouches for this repository only and never for the system's own.
set(VORLANTI_APT_ADDRESS "https://vorlanti.example/apt/" CACHE STRING
    "The address of the APT repository the package names in its source entry")
set(VORLANTI_APT_KEY "" CACHE FILEPATH
    "The OpenPGP public key (binary, as scripts/repository exports it) that signs the APT repository")

if(VORLANTI_APT_KEY)
  set(VORLANTI_APT_KEYRING /usr/share/keyrings/vorlanti-helper-archive-keyring.gpg)
  set(VORLANTI_APT_SOURCE /etc/apt/sources.list.d/vorlanti-helper.sources)
  configure_file(${PROJECT_SOURCE_DIR}/VorlantiHelper/linux/apt/vorlanti-helper.sources.in
                 ${PROJECT_BINARY_DIR}/package/apt/vorlanti-helper.sources @ONLY)
  configure_file(${VORLANTI_APT_KEY} ${PROJECT_BINARY_DIR}/package/apt/vorlanti-helper-archive-keyring.gpg COPYONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/apt/vorlanti-helper.sources DESTINATION /etc/apt/sources.list.d)
  install(FILES ${PROJECT_BINARY_DIR}/package/apt/vorlanti-helper-archive-keyring.gpg
          DESTINATION /usr/share/keyrings)
  file(WRITE ${PROJECT_BINARY_DIR}/package/apt/conffiles "${VORLANTI_APT_SOURCE}\n")
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/package/apt/conffiles)
else()
  # Naming a repository without the key that signs it would leave apt refusing it on every update.
  message(STATUS "No VORLANTI_APT_KEY: the package carries no APT source, and updates come only by hand")
endif()
