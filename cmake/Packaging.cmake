# Installs the program as a desktop application and packs it as a Debian package
# (scripts/package): the program in bin, a desktop entry, the icon in the hicolor theme and
# the AppStream metainfo, with the package's dependencies read off the shared libraries.
include(GNUInstallDirs)

set(TARVELLO_APP_ID example.tarvello.Tarvello)
install(TARGETS tarvello RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES data/${TARVELLO_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES data/${TARVELLO_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES data/${TARVELLO_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvello)
set(CPACK_PACKAGE_VENDOR Tarvello)
set(CPACK_PACKAGE_CONTACT "Tarvello <hello@tarvello.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live MIDI router with a delay per synth and presets")
set(CPACK_PACKAGE_DESCRIPTION
    "Tarvello listens to one MIDI input device and forwards every message to the output\n\
device assigned to its channel, each output with its own delay, so that synths of different\n\
latency sound together. Channel assignments are kept as named presets.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tarvello.example/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
