"""A window of GTK 3 or 4 whose content is exactly HEIGHT pixels high, titled "known height": the
title bar the toolkit draws on GNOME is its window's height less that.

Usage: python3 known_window.py 3|4 HEIGHT"""

import sys

import gi

toolkit, height = sys.argv[1], int(sys.argv[2])
gi.require_version("Gtk", f"{toolkit}.0")
from gi.repository import Gtk  # noqa: E402

window = Gtk.Window(title="known height")
window.set_resizable(False)
content = Gtk.DrawingArea()
content.set_size_request(200, height)
if toolkit == "3":
    window.add(content)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    Gtk.main()
else:
    from gi.repository import GLib  # noqa: E402
    window.set_child(content)
    loop = GLib.MainLoop()
    window.connect("close-request", lambda *_: loop.quit())
    window.present()
    loop.run()
