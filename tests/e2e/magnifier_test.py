#!/usr/bin/env python3
"""The window's title bar under GNOME Shell on Wayland, where the toolkit draws it: GNOME's
magnifier, following the keyboard focus, centres the control that has it; a drag on the bar moves
the window, and its close button closes it.

Usage: magnifier_test.py APP SOURCE_DIR [--unreadable REASON] [unittest arguments]

The magnifier finds the focus from the accessibility tree (the focused object's extents in window
coordinates, added to the window frame's origin), so its part is skipped, with REASON, where the
backend cannot hand its page to the tree. Where the focus is drawn is read off the screen: the test
page rings the focused control in a colour nothing else has. RealPageUnderTheBar (the page from
its dev server) finds the real page where it is on X11."""

import sys
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
import harness  # noqa: E402

APP = SOURCE_DIR = None  # set from the command line
UNREADABLE = None  # why the backend's page is not in the accessibility tree, if it is not

RING = (255, 0, 255)  # magnifier.html's focus ring
RING_SIZE = (132, 52)  # a control's 120 x 40, the ring's 2 px offset and 4 px width each side
CONTROLS = ["top", "middle", "bottom"]  # magnifier.html's, in Tab order
# With Shift+Tab and Tab, each focus lands on a control other than the last one's.
MAGNIFIED_STEPS = [("shift+Tab", "middle"), ("shift+Tab", "top"), ("Tab", "middle"),
                   ("Tab", "bottom")]
MAGNIFIER_SETTINGS = {  # the magnifier at 8x, centred on the focus, and never on the pointer
    "org.gnome.desktop.a11y.magnifier": [("set_double", "mag-factor", 8.0),
                                         ("set_string", "focus-tracking", "centered"),
                                         ("set_string", "mouse-tracking", "none"),
                                         ("set_string", "caret-tracking", "none"),
                                         ("set_string", "screen-position", "full-screen")],
}
DRAG = (80, 30)  # how far the drag on the title bar moves the pointer (the window stays on screen)


def ring_box(display, window):
    """Where the focus ring is drawn on the screen (x, y, width, height), from a picture of the
    window's content."""
    width, _, pixels = display.screenshot(window)
    xs, ys = [], []
    for index in range(0, len(pixels), 3):
        if tuple(pixels[index:index + 3]) == RING:
            xs.append(index // 3 % width)
            ys.append(index // 3 // width)
    if not xs:
        return None
    left, top, _, _ = display.content(window)
    return left + min(xs), top + min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1


def magnifier(display, on):
    """Turns the magnifier on or off as the desktop's settings do. It is set from the shell's main
    loop rather than inside the call: turned on, the magnifier first connects to the accessibility
    bus, and the call would wait for that."""
    settings = "".join(
        f"new imports.gi.Gio.Settings({{schema_id: '{schema}'}}).{method}('{key}', {value!r});"
        for schema, calls in MAGNIFIER_SETTINGS.items() for method, key, value in calls)
    display.eval(f"imports.gi.GLib.idle_add(imports.gi.GLib.PRIORITY_DEFAULT, () => {{ {settings} "
                 f"new imports.gi.Gio.Settings({{schema_id: "
                 f"'org.gnome.desktop.a11y.applications'}}).set_boolean("
                 f"'screen-magnifier-enabled', {'true' if on else 'false'}); return false; }}); null")
    harness.wait_until(lambda: display.eval("Main.magnifier.isActive()") == on,
                       f"the magnifier to be turned {'on' if on else 'off'}")


def magnified_centre(display):
    """The centre of what the magnifier shows, in screen pixels."""
    x, y, width, height = display.eval("Main.magnifier.getZoomRegions()[0].getROI()")
    return x + width / 2, y + height / 2


def moved_by(display, window, start, offset, app):
    """Where the window's frame comes to rest, once it is moved by `offset` or gives up on it."""
    expected = [start[0] + offset[0], start[1] + offset[1]]
    try:
        harness.wait_until(lambda: display.facts(window)["frame"][:2] == expected,
                           "the window to be moved", timeout=10, still_alive=app.still_alive)
    except AssertionError:
        pass  # not there: the test says where it went
    return tuple(display.facts(window)["frame"][:2])


def ended(app):
    """The app's exit status once it ends by itself, or None if it does not within a while."""
    try:
        return harness.wait_until(lambda: app.process.poll() is not None and [app.wait()],
                                  "the app to end", timeout=10)[0]
    except AssertionError:
        return None


class OwnTitleBar(unittest.TestCase):
    """One run on the test page: where each control's focus ring is drawn, where the magnifier
    centres as the focus moves, a drag on the title bar, then its close button."""

    @classmethod
    def setUpClass(cls):
        cls.rings, cls.magnified = {}, []
        with harness.Display() as display, harness.page_port():
            if not display.wayland:
                raise unittest.SkipTest("the toolkit draws the title bar only under GNOME Shell")
            # The accessibility bus up before the app and the magnifier look for it, as in a
            # desktop session: started by the first who asks, it may take a while on a busy machine.
            display.run("gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                        "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress")
            server = harness.PageServer({}, {"/": "magnifier.html"})
            app = harness.App(APP, display)
            try:
                server.wait_report("ready", app)
                window = harness.find_window(display, "Qelvar", app)
                harness.focus(display, window)
                harness.wait_until(lambda: harness.focused(display, window), "the window's focus",
                                   still_alive=app.still_alive)
                cls.title_bar = (display.facts(window)["frame"][3] -
                                 harness.window_size(display, window)[1])
                # Where each ring is drawn, the magnifier off (it would be in the picture).
                previous = None
                for control in CONTROLS:
                    harness.keys(display, "Tab")
                    cls.rings[control] = harness.wait_until(
                        lambda: (ring := ring_box(display, window)) != previous and ring,
                        f"the ring round {control!r}", still_alive=app.still_alive)
                    previous = cls.rings[control]
                if not UNREADABLE:
                    magnifier(display, True)
                    try:
                        for step, control in MAGNIFIED_STEPS:
                            before = magnified_centre(display)
                            harness.keys(display, step)
                            centre = harness.wait_until(
                                lambda: magnified_centre(display) != before and
                                magnified_centre(display), f"the magnifier to follow {step}",
                                still_alive=app.still_alive)
                            cls.magnified.append((control, centre))
                    finally:
                        magnifier(display, False)

                x, y, width, _ = display.facts(window)["frame"]
                cls.start = (x, y)
                grip = (x + width // 3, y + cls.title_bar // 2)
                display.call("pointer", *grip)
                display.button(1, True)
                for step in range(1, 11):
                    display.call("pointer", grip[0] + DRAG[0] * step // 10,
                                 grip[1] + DRAG[1] * step // 10)
                    time.sleep(0.03)  # the motion a drag needs between its events, not a wait
                display.button(1, False)
                cls.moved = moved_by(display, window, cls.start, DRAG, app)
                x, y, width, _ = display.facts(window)["frame"]
                display.call("pointer", x + width - cls.title_bar // 2, y + cls.title_bar // 2)
                display.button(1, True)
                display.button(1, False)
                cls.exit_status = ended(app)
            finally:
                app.close()
                server.close()

    def test_the_magnifier_centres_the_focus_ring(self):
        if UNREADABLE:
            self.skipTest(UNREADABLE)
        self.assertEqual([control for control, _ in self.magnified],
                         [control for _, control in MAGNIFIED_STEPS])
        for control, (x, y) in self.magnified:
            with self.subTest(control=control):
                left, top, width, height = self.rings[control]
                ring = (left + (width - 1) / 2, top + (height - 1) / 2)
                self.assertLessEqual(abs(x - ring[0]), 1, f"centred at {(x, y)}, ring at {ring}")
                self.assertLessEqual(abs(y - ring[1]), 1, f"centred at {(x, y)}, ring at {ring}")

    def test_no_control_is_under_the_title_bar(self):
        # Every ring is whole in the window's content, below the bar: the page kept its top free.
        for control, (_, _, width, height) in self.rings.items():
            with self.subTest(control=control):
                self.assertEqual((width, height), RING_SIZE)

    def test_a_drag_on_the_title_bar_moves_the_window(self):
        self.assertEqual(self.moved, (self.start[0] + DRAG[0], self.start[1] + DRAG[1]))

    def test_the_close_button_closes(self):
        self.assertEqual(self.exit_status, 0)


class RealPageUnderTheBar(unittest.TestCase):
    """The real page keeps free what the bar covers: under GNOME Shell its big control's focus
    ring is drawn where it is on X11, where the desktop draws the title bar outside the window."""

    @staticmethod
    def control_ring(display):
        import keyboard_test  # the real page's focus ring, as the keyboard suites find it
        with harness.page_port():
            server = harness.DevServer(SOURCE_DIR)
            app = harness.App(APP, display)
            try:
                window = harness.find_window(display, "Qelvar", app)
                harness.focus(display, window)
                return harness.wait_until(
                    lambda: keyboard_test.LargeText.ring_on(display, window, "control"),
                    "the page up, the big control focused", still_alive=app.still_alive)
            finally:
                app.close()
                server.close()

    def test_the_page_is_where_it_is_without_the_bar(self):
        with harness.Display() as display:
            if not display.wayland:
                self.skipTest("the toolkit draws the title bar only under GNOME Shell")
            under_gnome = self.control_ring(display)
        with harness.XDisplay() as display:
            on_x11 = self.control_ring(display)
        self.assertEqual(under_gnome, on_x11)


if __name__ == "__main__":
    APP = sys.argv.pop(1)
    SOURCE_DIR = sys.argv.pop(1)
    if len(sys.argv) > 2 and sys.argv[1] == "--unreadable":
        UNREADABLE = sys.argv[2]
        del sys.argv[1:3]
    unittest.main()
