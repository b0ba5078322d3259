# Install layout and the .deb / .tar.gz packages of the app. Included from the root
# CMakeLists.txt once the qelvar-desktop target exists.
include(GNUInstallDirs)

# The release number is written once, in project(); these files take it from there.
set(QELVAR_INFO_PLIST ${PROJECT_BINARY_DIR}/generated/Info.plist)
configure_file(${PROJECT_SOURCE_DIR}/native/Info.plist.in ${QELVAR_INFO_PLIST} @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/native/qelvar-desktop.desktop.in
               ${PROJECT_BINARY_DIR}/generated/qelvar-desktop.desktop @ONLY)

install(TARGETS qelvar-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/generated/qelvar-desktop.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# The desktop entry's Icon= names the theme icon; the @2x artwork is the 256 px size.
foreach(icon IN ITEMS "32x32.png:32x32" "128x128.png:128x128" "128x128@2x.png:256x256")
  string(REPLACE ":" ";" icon "${icon}")
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES ${PROJECT_SOURCE_DIR}/native/icons/${file}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME qelvar-desktop.png)
endforeach()

set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_NAME qelvar-desktop)
set(CPACK_PACKAGE_VENDOR Qelvar)
set(CPACK_PACKAGE_CONTACT "Qelvar <dev@qelvar.com>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# dpkg-shlibdeps reads the binary's libraries, so Depends follows what the build links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
