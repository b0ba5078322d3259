"""A second X client to drag from: a small GTK 3 window whose whole area is a drag source
offering one thing, a file (text/uri-list of a file URI) or a web address (text/uri-list and text).
Prints "ready" once shown, "sent TARGET" each time the target asks for the data, "accepted" once
the target under the pointer says it would take a drop (a drop before that is refused), and
"ended" when the drag is over.

Usage: python3 drag_source.py file|url VALUE"""

import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

kind, value = sys.argv[1], sys.argv[2]
window = Gtk.Window(title="drag source")
window.set_default_size(120, 120)
window.move(0, 0)
area = Gtk.EventBox()
area.add(Gtk.Label(label=kind))
window.add(area)
targets = Gtk.TargetList.new([])
targets.add_uri_targets(0)
if kind == "url":
    targets.add_text_targets(1)
area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY | Gdk.DragAction.LINK)
area.drag_source_set_target_list(targets)


def give(_widget, _context, selection, info, _time):
    if info == 0:
        selection.set_uris([value])
    else:
        selection.set_text(value, -1)
    print("sent", selection.get_target().name(), flush=True)


def watch(context):
    if context.get_selected_action():
        print("accepted", flush=True)
        return GLib.SOURCE_REMOVE
    return GLib.SOURCE_CONTINUE


area.connect("drag-data-get", give)
area.connect("drag-begin", lambda _widget, context: GLib.timeout_add(50, watch, context))
area.connect("drag-end", lambda *_: print("ended", flush=True))
window.connect("destroy", Gtk.main_quit)
window.connect("map-event", lambda *_: print("ready", flush=True))
window.show_all()
Gtk.main()
