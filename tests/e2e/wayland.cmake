# The window suites a person's session exercises, again under GNOME Shell on Wayland, the default
# session of Debian 12 and 13: headless, with only WAYLAND_DISPLAY for the app (no Xwayland), the
# window's facts and the input through the shell itself (harness.py, gnome_session.py). Named as
# their X runs with "wayland." added. Included from CMakeLists.txt, whose variables it uses.
# Each case: name|script|its arguments.
set(wayland_cases)
if(QELVAR_RELEASE OR QELVAR_PAGE_TESTS)
  # The mouse paths, and the mouse and keys mixed, on the page the build serves.
  foreach(case IN ITEMS mouse_paths|MousePaths random_mouse|RandomMouse
                        keyboard_after_mouse|KeyboardAfterMouse toolkit_keys|ToolkitKeys)
    string(REPLACE "|" ";" case ${case})
    list(GET case 0 name)
    list(GET case 1 class)
    list(APPEND wayland_cases "${name}|mouse_test.py|${app}|${mouse_page}|${class}")
  endforeach()
endif()
if(NOT QELVAR_RELEASE)
  # Start, size, title and the app id against the desktop entry; containment and the second
  # launch through the shell's launcher; the page kept up to date by the native side's events.
  list(APPEND wayland_cases "window|window_test.py|${app}|${PROJECT_SOURCE_DIR}|WindowSession"
                            "containment|containment_test.py|${app}"
                            "events|events_test.py|${app}")
  if(QELVAR_PAGE_TESTS)
    list(APPEND wayland_cases "keyboard|keyboard_test.py|${app}|${PROJECT_SOURCE_DIR}|KeyboardPaths")
  endif()
  # The title bar the window draws itself here: GNOME's magnifier centres the focused control
  # (where the backend hands its page to the accessibility tree), a drag on the bar moves the
  # window, its close button closes it. Wayland only: on X11 the desktop draws the bar.
  # And the real page keeps free what the bar covers.
  set(magnifier_args ${app} ${PROJECT_SOURCE_DIR})
  if(NOT QELVAR_PAGE_ACCESSIBLE)
    string(CONCAT reason "the ${QELVAR_BACKEND_USED} backend (GTK ${WEBKIT_gtk4_VERSION}) cannot "
                         "hand its page to the accessibility tree before GTK 4.14")
    list(APPEND magnifier_args --unreadable ${reason})
  endif()
  list(APPEND magnifier_args OwnTitleBar)
  if(QELVAR_PAGE_TESTS)
    list(APPEND magnifier_args RealPageUnderTheBar)
  endif()
  list(JOIN magnifier_args "|" magnifier_args)
  list(APPEND wayland_cases "title_bar|magnifier_test.py|${magnifier_args}")
endif()

set(wayland_tests)
foreach(case IN LISTS wayland_cases)
  string(REPLACE "|" ";" case "${case}")
  list(POP_FRONT case name script)
  add_test(NAME e2e.wayland.${name} COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/${script} ${case})
  list(APPEND wayland_tests e2e.wayland.${name})
endforeach()
if(wayland_tests)
  set_tests_properties(${wayland_tests} PROPERTIES ENVIRONMENT QELVAR_DISPLAY=wayland
                       TIMEOUT 300 RESOURCE_LOCK page-port-1420)
endif()
if(TEST e2e.wayland.random_mouse)
  # The X run clicks at random for a minute; here the clicks' way through the shell is on trial.
  set_tests_properties(e2e.wayland.random_mouse PROPERTIES
                       ENVIRONMENT "QELVAR_DISPLAY=wayland;QELVAR_RANDOM_MOUSE_SECONDS=20")
endif()
