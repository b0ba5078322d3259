#!/usr/bin/python3
"""Opens one of this folder's pages in a bare GTK 3 + WebKit2GTK 4.1 window and prints what the
accessibility tree says of it: every AT-SPI event the page's objects send after it loads, the
objects from the window down to the page with their states, and each object's actions. Nothing of
the app is involved.

    dbus-run-session -- xvfb-run -a /usr/bin/python3 docs/engine-limits/probe.py PAGE.html

Needs Debian's python3-gi, gir1.2-webkit2-4.1, python3-pyatspi and at-spi2-core.
"""

import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib, Gtk, WebKit2  # noqa: E402

EVENTS = ["object:property-change", "object:state-changed", "object:children-changed",
          "object:text-changed", "object:text-caret-moved"]


def walk(accessible, depth=0):
    """Prints each object of the page with its role, name, description and actions."""
    actions = ""
    if accessible.get_action_iface():
        count = accessible.get_n_actions()
        actions = f" actions={[accessible.get_action_name(i) for i in range(count)]}"
    print(f"{'  ' * depth}{accessible.get_role_name()} {accessible.get_name()!r} "
          f"description={accessible.get_description()!r}{actions}")
    for index in range(accessible.get_child_count()):
        child = accessible.get_child_at_index(index)
        if child:
            walk(child, depth + 1)


def path_from_window(document):
    """Prints the objects from the window's frame down to the document, each with the process it
    lives in and its states: what Orca's flat review and mouse review walk through."""
    chain = []
    while document and document.get_role() != Atspi.Role.APPLICATION:
        chain.insert(0, document)
        document = document.get_parent()
    for depth, accessible in enumerate(chain):
        states = [Atspi.StateType(state).value_nick
                  for state in accessible.get_state_set().get_states()]
        print(f"{'  ' * depth}{accessible.get_role_name()} in process "
              f"{accessible.get_process_id()} states={states}")


def find_document(accessible):
    if accessible.get_role() == Atspi.Role.DOCUMENT_WEB:
        return accessible
    for index in range(accessible.get_child_count()):
        child = accessible.get_child_at_index(index)
        found = child and find_document(child)
        if found:
            return found
    return None


def main(page):
    os.environ["GTK_A11Y"] = "atspi"
    Atspi.init()
    listener = Atspi.EventListener.new(
        lambda event: print(f"event {event.type} on {event.source.get_role_name()} "
                            f"{event.source.get_name()!r}: {event.any_data!r}"))
    for kind in EVENTS:
        listener.register(kind)
    window = Gtk.Window(title="probe")
    window.set_default_size(400, 300)
    view = WebKit2.WebView()
    window.add(view)
    window.show_all()

    def after_change(*_):
        if view.get_title() != "changed":
            return
        print("-- the page has made its change --")
        # The page changed what it exposes; give the engine time to tell, then read the tree.
        GLib.timeout_add(2000, report)

    def report():
        desktop = Atspi.get_desktop(0)
        for index in range(desktop.get_child_count()):
            application = desktop.get_child_at_index(index)
            document = application and find_document(application)
            if document:
                path_from_window(document)
                walk(document)
        Gtk.main_quit()
        return False

    view.connect("notify::title", after_change)
    view.load_uri("file://" + os.path.abspath(page))
    Gtk.main()


if __name__ == "__main__":
    main(sys.argv[1])
