#!/usr/bin/python3
"""A desktop's settings portal, as far as the window asks it: org.freedesktop.portal.Settings on
the session bus, with the appearance's color-scheme only (1 prefers dark, 2 light, 0 neither).

Usage: settings_portal.py SCHEME. It prints "ready" once it owns its name; each line it reads
afterwards is a new scheme, announced with SettingChanged as a desktop does when its user
changes it. Run with the system Python, which has GLib's bindings.
"""

import sys
import threading

from gi.repository import Gio, GLib

NAME, PATH = "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop"
INTERFACE = "org.freedesktop.portal.Settings"
NAMESPACE, KEY = "org.freedesktop.appearance", "color-scheme"
XML = f"""<node><interface name="{INTERFACE}">
  <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="v" direction="out"/></method>
  <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="v" direction="out"/></method>
  <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  <property name="version" type="u" access="read"/>
</interface></node>"""

scheme = int(sys.argv[1])
loop = GLib.MainLoop()


def called(connection, sender, path, interface, method, parameters, invocation):
    if tuple(parameters.unpack()) != (NAMESPACE, KEY):
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such setting")
        return
    value = GLib.Variant("u", scheme)
    # Read, the first version's call, wraps the value in one more variant than ReadOne.
    if method == "Read":
        value = GLib.Variant("v", value)
    invocation.return_value(GLib.Variant("(v)", (value,)))


def acquired(connection, name):
    def read_changes():
        global scheme
        for line in sys.stdin:
            new = int(line)
            def announce():
                global scheme
                scheme = new
                connection.emit_signal(None, PATH, INTERFACE, "SettingChanged",
                                       GLib.Variant("(ssv)", (NAMESPACE, KEY,
                                                              GLib.Variant("u", new))))
                connection.flush_sync(None)
                print("changed", flush=True)
            GLib.idle_add(announce)
        GLib.idle_add(loop.quit)
    print("ready", flush=True)
    threading.Thread(target=read_changes, daemon=True).start()


def bus_acquired(connection, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    connection.register_object(PATH, info, called, lambda *_: GLib.Variant("u", 2), None)


Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, bus_acquired, acquired,
                 lambda *_: loop.quit())
loop.run()
