# Which window backend the app is built with. Both are the same WebKit release, and either must be
# usable by keyboard and heard by a screen reader. `auto` builds GTK 4 only where that has been
# shown: on Debian 13 (GTK 4.18, WebKitGTK 2.54) the keyboard and Orca 48 tests pass on it. Before
# GTK 4.14 WebKitGTK 6.0 cannot plug its page into GTK's accessibility tree at all (Debian 12's 4.8
# hands a screen reader an empty web view); the GTK 4 releases in between have not been tried.
# Everywhere else `auto` builds GTK 3, which passes them on both releases.
set(QELVAR_BACKEND auto CACHE STRING
    "Window backend: gtk3 (WebKit2GTK 4.1), gtk4 (WebKitGTK 6.0), or auto (GTK 4 from GTK 4.18 and WebKitGTK 2.54, where it was shown usable by keyboard and screen reader; else GTK 3)")
set_property(CACHE QELVAR_BACKEND PROPERTY STRINGS auto gtk3 gtk4)

find_package(PkgConfig REQUIRED)
set(QELVAR_BACKEND_USED ${QELVAR_BACKEND})
if(QELVAR_BACKEND STREQUAL "auto")
  pkg_check_modules(PROVEN_GTK4 QUIET gtk4>=4.18 webkitgtk-6.0>=2.54)
  if(PROVEN_GTK4_FOUND)
    set(QELVAR_BACKEND_USED gtk4)
  else()
    set(QELVAR_BACKEND_USED gtk3)
  endif()
endif()

if(QELVAR_BACKEND_USED STREQUAL "gtk4")
  # x11: the window's icon pixels on X11, which GTK 4 itself takes only from the icon theme.
  # fontconfig: its configuration is loaded before GTK starts (see load_font_configuration).
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkitgtk-6.0>=2.40 gtk4 x11 fontconfig)
elseif(QELVAR_BACKEND_USED STREQUAL "gtk3")
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1>=2.40 gtk+-3.0 fontconfig)
else()
  message(FATAL_ERROR "QELVAR_BACKEND is '${QELVAR_BACKEND}'; it must be gtk3, gtk4 or auto")
endif()
# Whether a screen reader can read this backend's page; the accessibility test skips where not.
if(QELVAR_BACKEND_USED STREQUAL "gtk4" AND WEBKIT_gtk4_VERSION VERSION_LESS 4.14)
  set(QELVAR_PAGE_ACCESSIBLE OFF)
else()
  set(QELVAR_PAGE_ACCESSIBLE ON)
endif()
message(STATUS "Window backend: ${QELVAR_BACKEND_USED} (asked: ${QELVAR_BACKEND})")
