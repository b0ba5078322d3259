# Install layout and the .deb / .tar.gz packages of the app. Included from the root
# CMakeLists.txt once the qelvar-desktop target exists.
include(GNUInstallDirs)

# The release number is written once, in project(); these files take it from there.
set(QELVAR_INFO_PLIST ${PROJECT_BINARY_DIR}/generated/Info.plist)
configure_file(${PROJECT_SOURCE_DIR}/native/Info.plist.in ${QELVAR_INFO_PLIST} @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/native/qelvar-desktop.desktop.in
               ${PROJECT_BINARY_DIR}/generated/qelvar-desktop.desktop @ONLY)

# The AppStream id is the app's own id, the name it owns on the session bus (native/context.cpp);
# the desktop entry keeps the Wayland app id's name, and the metainfo names it as its launchable.
set(QELVAR_APPSTREAM_ID com.qelvar.client)
# Where the software centres fetch the screenshot from: docs/screenshot.png, published with the
# release at this address (docs/packaging.md).
set(QELVAR_HOMEPAGE "https://qelvar.com/" CACHE STRING "The project's home page, for AppStream")
set(QELVAR_SCREENSHOT_URL "${QELVAR_HOMEPAGE}desktop/screenshot.png"
    CACHE STRING "The https address docs/screenshot.png is published at, for AppStream")
configure_file(${PROJECT_SOURCE_DIR}/native/qelvar-desktop.metainfo.xml.in
               ${PROJECT_BINARY_DIR}/generated/${QELVAR_APPSTREAM_ID}.metainfo.xml @ONLY)

# The maintainer, also the changelog's author.
set(CPACK_PACKAGE_CONTACT "Qelvar <dev@qelvar.com>")
# The changelog's date is in RFC 5322 form, whose weekday CMake cannot compute by itself
# (Sakamoto's rule; 0 is a Sunday).
string(REPLACE "-" ";" date "${QELVAR_RELEASE_DATE}")
list(GET date 2 day_of_month)
list(TRANSFORM date REPLACE "^0" "")
list(GET date 0 year)
list(GET date 1 month)
list(GET date 2 day)
set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
math(EXPR index "${month} - 1")
list(GET offsets ${index} offset)
set(y ${year})
if(month LESS 3)
  math(EXPR y "${y} - 1")
endif()
math(EXPR weekday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${day}) % 7")
set(weekdays Sun Mon Tue Wed Thu Fri Sat)
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(GET weekdays ${weekday} weekday)
list(GET months ${index} month_name)
set(QELVAR_CHANGELOG_DATE "${weekday}, ${day_of_month} ${month_name} ${year} 00:00:00 +0000")

# Debian wants the changelog and the manual page compressed at gzip's best, without the name and
# time stamp that would make each build's package differ.
foreach(page IN ITEMS changelog qelvar-desktop.1)
  configure_file(${PROJECT_SOURCE_DIR}/native/${page}.in ${PROJECT_BINARY_DIR}/generated/${page}
                 @ONLY)
  execute_process(COMMAND gzip -9n -c ${PROJECT_BINARY_DIR}/generated/${page}
                  OUTPUT_FILE ${PROJECT_BINARY_DIR}/generated/${page}.gz COMMAND_ERROR_IS_FATAL ANY)
endforeach()

install(TARGETS qelvar-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The toolchain's version strings (the ELF section .comment) are of no use in the installed
# program.
if(CMAKE_OBJCOPY)
  install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/qelvar-desktop\"
    COMMAND_ERROR_IS_FATAL ANY)")
endif()
install(FILES ${PROJECT_BINARY_DIR}/generated/qelvar-desktop.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_BINARY_DIR}/generated/${QELVAR_APPSTREAM_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${PROJECT_BINARY_DIR}/generated/qelvar-desktop.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/native/copyright ${PROJECT_BINARY_DIR}/generated/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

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
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
# Lines of at most 80 columns, as Debian's tools show them (CPack keeps the lines as they are).
set(CPACK_PACKAGE_DESCRIPTION [[
The desktop client of Qelvar: one window lists the server nodes with their
latency, and one button connects the tunnel through the chosen node or
disconnects it. The window is in French.

The tunnel is simulated: the nodes and the tunnel's status live in the
program's memory, and no network connection is made.]])
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# dpkg-shlibdeps reads the binary's libraries, so Depends follows what the build links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
