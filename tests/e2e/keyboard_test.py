#!/usr/bin/env python3
"""The real page in the real window, by keyboard alone and with large text.

Usage: keyboard_test.py APP SOURCE_DIR [unittest arguments, e.g. a test class]

KeyboardPaths walks a table of key paths from the moment the window opens, with no click: the big
control has the focus at once, Tab and Shift+Tab go round the page's own controls for ever (never
to the bare web view, never out of it), and a held Enter or Space is one action. Each path ends
with a key that acts, and the engine line it prints shows where the focus was. And a node chosen
by keys stays chosen over the page's reloads after its web process dies, its error page included,
whose button has the focus.

LargeText opens the window at the desktop's text scale 1.5, 2 and 3, set as a desktop sets it: its
settings daemon's Xft/DPI (GNOME's "Large Text" does this), here from xsettingsd. The page must grow
with it; the big control and each node are reached by keyboard, seen whole inside the fixed window
(by their focus ring), and clicked with the mouse. The screenshots stay in the working folder,
large-text-*.png. And the text size changed up and down over the open window: the window keeps its
size and hints, draws a scroll bar exactly while the page scrolls, and the page fills it again at
the normal size.

HighContrast turns GTK's high-contrast themes on and off over the open window and measures the
page's contrast on its pixels; and GNOME's high contrast (the plain HighContrast theme) with the
dark preference it gives through the desktop's settings portal (settings_portal.py), which must
make the page white on black.
"""

import contextlib
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
import harness  # noqa: E402
import recovery_test  # noqa: E402
import window_test  # noqa: E402  (its test classes stay out of this module's namespace)
from window_test import CATALOGUE, DISCONNECTING, connecting  # noqa: E402

APP = SOURCE_DIR = None  # set from the command line

FOCUS_RING = (0xB9, 0xC6, 0xFF)  # the page's --focus colour, drawn only around the focused control
MUTED = (0x8E, 0x98, 0xAB)  # the page's --muted
# The big control's colour in each state of the tunnel (the page's --ok, --busy, --accent).
TONES = {"connected": (0x3D, 0xDC, 0x97), "busy": (0xF5, 0xB9, 0x4A),
         "disconnected": (0x8F, 0xA0, 0xFF)}
POWER_AREA = (170, 80, 290, 190)  # left, top, right, bottom: the big control at the usual scale
CONTROL_RING_WIDTH = 156  # the big control's focus ring at the usual text scale, in pixels
HOLD_S = 2.0  # how long a held key is held: the desktop's key repeat starts after 0.66 s


def pixels(display, window, area=None):
    """The window's pixels as {(x, y): (r, g, b)} within `area`, and its size."""
    width, height, rgb = harness.screenshot(display, window)
    left, top, right, bottom = area or (0, 0, width, height)
    return {(x, y): tuple(rgb[3 * (y * width + x):3 * (y * width + x) + 3])
            for y in range(top, bottom) for x in range(left, right)}, (width, height)


def still_pixels(display, window, what):
    """pixels() once two pictures in a row agree: what the page animates has ended."""
    last = [None]

    def unchanged():
        seen, _ = pixels(display, window)
        same, last[0] = seen == last[0], seen
        return same and seen
    return harness.wait_until(unchanged, what)


def near(colour, reference, slack=12):
    return all(abs(a - b) <= slack for a, b in zip(colour, reference))


def shows_tone(seen, tone):
    """Whether the big control shows the tunnel state `tone` (a name of TONES) in `seen`, a
    picture from pixels() that holds POWER_AREA."""
    left, top, right, bottom = POWER_AREA
    return sum(near(seen[(x, y)], TONES[tone]) for y in range(top, bottom)
               for x in range(left, right)) >= 20


def power_tone(display, window):
    """Which tunnel state the big control's colour shows, or None while it is mixed (a transition
    between two states is drawn over 300 ms)."""
    seen, _ = pixels(display, window, POWER_AREA)
    found = {name for name in TONES if shows_tone(seen, name)}
    return found.pop() if len(found) == 1 else None


def focus_ring(display, window, seen=None):
    """The box (left, top, right, bottom) around the focus ring's pixels, or None; in `seen`, a
    picture from pixels(), if given."""
    seen = seen or pixels(display, window)[0]
    ring = [xy for xy, colour in seen.items() if near(colour, FOCUS_RING, 6)]
    if len(ring) < 40:
        return None
    xs, ys = [x for x, _ in ring], [y for _, y in ring]
    return min(xs), min(ys), max(xs) + 1, max(ys) + 1


def press(display, key):
    harness.keys(display, key)


def hold(display, key):
    """Holds `key` down long enough for the desktop's key repeat to send it again and again."""
    harness.key(display, key, True)
    time.sleep(HOLD_S)
    harness.key(display, key, False)


class DesktopSettings:
    """The desktop's settings as its settings daemon announces them over X (XSETTINGS), which GTK 3
    and GTK 4 follow as they do a desktop's, here from xsettingsd: `values` from the start, and
    `change` while windows are open."""

    def __init__(self, display, values):
        self.file = tempfile.NamedTemporaryFile("w", prefix="qelvar-xsettings-")
        self.write(values)
        self.daemon = subprocess.Popen(["xsettingsd", "-c", self.file.name],
                                       env={**os.environ, "DISPLAY": display.name},
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.wait_for("Took ownership")

    def write(self, values):
        self.file.seek(0)
        self.file.truncate()
        self.file.write("".join(f"{name} {value}\n" for name, value in values.items()))
        self.file.flush()

    def wait_for(self, news):
        for line in self.daemon.stderr:
            if news in line:
                return
        raise AssertionError(f"xsettingsd ended with status {self.daemon.wait()}")

    def change(self, values):
        self.write(values)
        self.daemon.send_signal(signal.SIGHUP)  # xsettingsd reads its file again and announces it
        self.wait_for("Reloading")

    def close(self):
        self.daemon.kill()
        self.daemon.wait()
        self.daemon.stderr.close()
        self.file.close()


@contextlib.contextmanager
def session_bus():
    """A session bus of the run's own: yields its address."""
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                              stdout=subprocess.PIPE, text=True, start_new_session=True)
    try:
        yield daemon.stdout.readline().strip()
    finally:
        harness.stop_group(daemon)
        daemon.stdout.close()


class SettingsPortal:
    """settings_portal.py on the bus at `address`, with the colour scheme `scheme` (1 prefers
    dark, 2 light) from the start, and `change`d while windows are open."""

    def __init__(self, address, scheme):
        here = os.path.dirname(os.path.abspath(__file__))
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(here, "settings_portal.py"), str(scheme)],
            env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": address}, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True, start_new_session=True)
        self.wait_for("ready")

    def wait_for(self, news):
        line = self.process.stdout.readline().strip()
        if line != news:
            raise AssertionError(f"the settings portal said {line!r}, not {news!r}, and ended "
                                 f"with status {self.process.poll()}")

    def change(self, scheme):
        self.process.stdin.write(f"{scheme}\n")
        self.process.stdin.flush()
        self.wait_for("changed")

    def close(self):
        harness.stop_group(self.process)
        self.process.stdin.close()
        self.process.stdout.close()


@contextlib.contextmanager
def settings_portal(address, scheme):
    portal = SettingsPortal(address, scheme)
    try:
        yield portal
    finally:
        portal.close()


@contextlib.contextmanager
def text_scale(display, scale):
    """The desktop's text scale `scale` for the windows opened meanwhile: Xft/DPI, which GNOME's
    "Large Text" sets."""
    settings = DesktopSettings(display, {"Xft/DPI": round(96 * float(scale) * 1024)})
    try:
        yield
    finally:
        settings.close()


def open_app(display, environment=None):
    app = harness.App(APP, display, environment)
    window = harness.find_window(display, "Qelvar", app)

    # No window manager under Xvfb: the window gets the keyboard as one would give it to a new
    # window, and is given it again until the display says it has it (a window still being mapped
    # can miss it).
    def keyboard_on_window():
        harness.focus(display, window)
        return harness.focused(display, window)
    harness.wait_until(keyboard_on_window, "the keyboard on the window", still_alive=app.still_alive)
    return app, window


@contextlib.contextmanager
def page_under_settings(values):
    """The product page in a window opened under the desktop settings `values`, once its big
    control has the focus: yields the display, the settings (to change them), the app and the
    window."""
    with harness.Display() as display, harness.page_port():
        server = harness.DevServer(SOURCE_DIR)
        settings = app = None
        try:
            settings = DesktopSettings(display, values)
            app, window = open_app(display)
            harness.wait_until(lambda: LargeText.ring_on(display, window, "control"),
                               "the page up, the big control focused", still_alive=app.still_alive)
            yield display, settings, app, window
        finally:
            if app:
                app.close()
            if settings:
                settings.close()
            server.close()


def wait_for_line(app, line, since):
    harness.wait_until(lambda: app.stdout_lines()[since:].count(line) >= 1,
                       f"the console line {line!r}", still_alive=app.still_alive)


# Each path: what it shows, the keys (a key, or ("hold", key)), the engine line its last key
# prints, and the tunnel's state afterwards. The paths run one after the other in one window,
# from the window opening; each starts where the one before left the focus.
PATHS = [
    ("the window opens on the big control: Enter connects", ["Return"], connecting("nd-de-01"),
     "connected"),
    ("Tab, Tab come round to the big control", ["Tab", "Tab", "Return"], DISCONNECTING,
     "disconnected"),
    ("five Tabs end in the list; Down, Enter connects to the next node",
     ["Tab"] * 5 + ["Down", "Return"], connecting("nd-jp-01"), "connected"),
    ("three Shift+Tabs from the list end on the big control", ["shift+Tab"] * 3 + ["Return"],
     DISCONNECTING, "disconnected"),
    ("Shift+Tab from the big control goes round to the list",
     ["shift+Tab", "Down", "Return"], connecting("nd-hk-01"), "connected"),
    ("a held Enter on the big control is one disconnect", ["shift+Tab", ("hold", "Return")],
     DISCONNECTING, "disconnected"),
    ("a held Space on a node is one connect", ["Tab", "Down", ("hold", "space")],
     connecting("nd-sg-01"), "connected"),
    ("a held Enter on a node is one switch", ["Home", ("hold", "Return")],
     connecting("nd-de-01"), "connected"),
    # Last, so that any action a held key still had in the page's queue shows before its line.
    ("Shift+Tab from the list, Space on the big control", ["shift+Tab", "space"], DISCONNECTING,
     "disconnected"),
]


class KeyboardPaths(unittest.TestCase):
    """The paths above, keys only, in one window."""

    def test_paths(self):
        with harness.Display() as display, harness.page_port():
            server = harness.DevServer(SOURCE_DIR)
            app, window = open_app(display)
            try:
                label, keys, line, tunnel = PATHS[0]
                # Until the page has loaded it takes no keys: Enter once it has its list, with the
                # focus ring on the big control.
                harness.wait_until(lambda: window_test.ProductPage.list_drawn(display, window) and
                                   LargeText.ring_on(display, window, "control"),
                                   f"{label}: the page up, the big control focused",
                                   still_alive=app.still_alive)
                press(display, "Return")
                wait_for_line(app, line, 0)
                self.settle(display, window, app, tunnel, label)
                for label, keys, line, tunnel in PATHS[1:]:
                    with self.subTest(label):
                        before = len(app.stdout_lines())
                        for key in keys:
                            if isinstance(key, tuple):
                                hold(display, key[1])
                            else:
                                press(display, key)
                        wait_for_line(app, line, before)
                        self.settle(display, window, app, tunnel, label)
                harness.close_window(display, window)
                self.assertEqual(app.wait(), 0)
                self.assertEqual(app.stdout_lines(), [line for _, _, line, _ in PATHS])
            finally:
                app.close()
                server.close()

    def test_a_tab_while_the_page_loads_keeps_the_keyboard(self):
        # Before the page is up, WebKit gives a Tab back to the window, which must give the
        # focus back to the page: it has nothing else to focus.
        with harness.Display() as display, harness.page_port():
            server = harness.DevServer(SOURCE_DIR)
            app, window = open_app(display)
            try:
                press(display, "Tab")
                line = connecting("nd-de-01")

                def connected():
                    press(display, "Return")
                    deadline = time.monotonic() + 1
                    while line not in app.stdout_lines() and time.monotonic() < deadline:
                        time.sleep(0.05)
                    return line in app.stdout_lines()
                harness.wait_until(connected, f"Enter on the big control to print {line!r}",
                                   still_alive=app.still_alive)
            finally:
                app.close()
                server.close()

    def test_the_chosen_node_outlives_the_page_reloads(self):
        """A node chosen in the list, without connecting, is still the one the big control
        connects to after the page's web process has died three times in a row: twice the window
        reloads the page by itself, then it shows its error page, whose button has the focus, so
        that Enter alone brings the page back."""
        with harness.Display() as display, harness.page_port():
            server = harness.DevServer(SOURCE_DIR)
            app, window = open_app(display)
            try:
                self.choose_kill_and_connect(display, app, window)
            finally:
                app.close()
                server.close()

    def choose_kill_and_connect(self, display, app, window):
        harness.wait_until(lambda: window_test.ProductPage.list_drawn(display, window),
                           "the list drawn", still_alive=app.still_alive)
        for _ in range(5):
            press(display, "Tab")
        first = harness.wait_until(lambda: LargeText.ring_on(display, window, "node"),
                                   "Tab to reach the list", still_alive=app.still_alive)
        press(display, "Down")
        harness.wait_until(lambda: (LargeText.ring_on(display, window, "node") or first)[1] >
                           first[1], "Down to choose the next node",
                           still_alive=app.still_alive)
        for death in range(3):
            pids = recovery_test.kill_engine_process(app, "Web")
            # The next process is another one: the page has been loaded again, or the error
            # page shown.
            harness.wait_until(lambda: set(recovery_test.engine_processes(app, "Web")) -
                               set(pids), f"a web process after death {death + 1}",
                               still_alive=app.still_alive)
        recovery_test.wait_for_picture(display, window, app,
                                       recovery_test.CRASHED_PAGE_COLOUR, "the error page")
        press(display, "Return")
        harness.wait_until(lambda: LargeText.ring_on(display, window, "control"),
                           "Enter on the error page to bring the page back, the big control "
                           "focused", still_alive=app.still_alive)
        harness.wait_until(lambda: window_test.ProductPage.list_drawn(display, window),
                           "the list drawn again", still_alive=app.still_alive)
        before = len(app.stdout_lines())
        press(display, "Return")
        harness.wait_until(lambda: len(app.stdout_lines()) > before,
                           "Enter on the big control to connect", still_alive=app.still_alive)
        self.assertEqual(app.stdout_lines()[before], connecting("nd-jp-01"))

    @staticmethod
    def settle(display, window, app, tunnel, label):
        harness.wait_until(lambda: power_tone(display, window) == tunnel,
                           f"{label}: the big control to show the tunnel {tunnel}",
                           still_alive=app.still_alive)


class LargeText(unittest.TestCase):
    """At the desktop's text scale 1.5, 2 and 3 (the largest GNOME offers) the page scrolls inside
    the fixed window: each control is reached, seen whole, and works, and the state's pill holds
    its text."""

    SCALES = ["1.5", "2", "3"]

    def test_each_control_reached_seen_whole_and_clicked(self):
        with harness.Display() as display, harness.page_port():
            server = harness.DevServer(SOURCE_DIR)
            try:
                for scale in self.SCALES:
                    with self.subTest(scale=scale), text_scale(display, scale):
                        self.check_scale(display, scale)
            finally:
                server.close()

    def test_window_keeps_its_size_as_the_text_size_changes_while_open(self):
        """The text size changed up and down over the open window, as a user does in the desktop's
        settings: the window stays 460 x 660 with min = max hints, the page shows that it scrolls
        when it does, and at the normal size it fills the window again (no empty band below the
        list)."""
        with page_under_settings({"Xft/DPI": 96 * 1024}) as (display, settings, _, window):
            for dpi in [144, 96, 192, 96, 120, 96]:
                settings.change({"Xft/DPI": dpi * 1024})
                # The window keeps its size while the page is laid out again: watched for a while,
                # and until the page shows it has been. A page that scrolls says so: its scroll
                # bar is drawn, not only while scrolling.
                watched_until = time.monotonic() + 2.5

                def laid_out():
                    self.assertFixedSize(display, window, f"text at {dpi} dpi")
                    return (time.monotonic() > watched_until and
                            self.scroll_bar_drawn(display, window) == (dpi > 96))
                harness.wait_until(laid_out, f"text at {dpi} dpi: a scroll bar exactly when the "
                                   "page scrolls")
            harness.save_screenshot(display, window, "text-size-changed-96dpi.png")
            seen, _ = pixels(display, window, (0, 600, 460, 660))
            page_background = seen[(2, 655)]
            drawn = sum(not near(colour, page_background) for colour in seen.values())
            self.assertGreater(drawn, 500, "the list reaches the window's bottom again, no empty "
                               "band (text-size-changed-96dpi.png)")

    @staticmethod
    def scroll_bar_drawn(display, window):
        """Whether the page's scroll bar is drawn along the window's right edge: its thumb is the
        page's muted grey (--muted)."""
        seen, _ = pixels(display, window, (448, 0, 460, 660))
        return sum(near(colour, MUTED) for colour in seen.values()) >= 200

    def assertFixedSize(self, display, window, what):
        self.assertEqual(harness.window_size(display, window), (460, 660), what)
        hints = harness.window_properties(display, window)["size hints"]
        for bound in ("minimum", "maximum"):
            self.assertIn(f"program specified {bound} size: 460 by 660", hints, what)

    def check_scale(self, display, scale):
        app, window = open_app(display)
        try:
            size = harness.window_size(display, window)
            self.assertEqual(size, (460, 660), "the window keeps its size")
            # The page opens with its focus on the big control (its ring a circle; a node's is a
            # band). Then Tab goes round the page's two controls, the list once it is loaded.
            try:
                control = harness.wait_until(lambda: self.ring_on(display, window, "control"),
                                             f"{scale}: the page up, the big control focused",
                                             still_alive=app.still_alive)
            except AssertionError as error:
                self.save(display, window, scale, "failure")
                raise AssertionError(f"{error}; large-text-{scale}x-failure.png; the app's "
                                     "standard error:\n" + "\n".join(app.stderr_lines())
                                     ) from None
            self.save(display, window, scale, "control")
            left, _, right, _ = control
            self.assertGreaterEqual(right - left, 1.25 * CONTROL_RING_WIDTH,
                                    f"{scale}: the page grows with the desktop's text")
            self.assertPillHoldsItsText(display, window, control, scale)
            self.assertInside(control, size, f"{scale}: the big control")

            # A node is told from the big control by its ring's place: at the largest sizes a
            # node's ring is nearly square too.
            def tab_to_the_list():
                press(display, "Tab")
                deadline = time.monotonic() + 1
                while time.monotonic() < deadline:
                    if focus_ring(display, window) not in (None, control):
                        return True
                return False
            harness.wait_until(tab_to_the_list, f"{scale}: Tab to reach the list",
                               still_alive=app.still_alive)
            press(display, "Home")
            picture = None
            for index, node in enumerate(CATALOGUE):
                if index:
                    press(display, "Down")
                ring = harness.wait_until(lambda: self.ring_moved(display, window, picture),
                                          f"{scale}: the focus ring on {node['name']}",
                                          still_alive=app.still_alive)
                self.assertInside(ring, size, f"{scale}: {node['name']}")
                self.save(display, window, scale, node["id"])
                before = len(app.stdout_lines())
                line = connecting(node["id"])
                left, top, right, bottom = ring

                # Clicking again is harmless: the node ignores clicks while it connects, and once
                # it is the active one.
                def clicked():
                    harness.click(display, window, (left + right) // 2, (top + bottom) // 2)
                    deadline = time.monotonic() + 2
                    while time.monotonic() < deadline:
                        if line in app.stdout_lines()[before:]:
                            return True
                        time.sleep(0.05)
                    return False
                try:
                    harness.wait_until(clicked, f"{scale}: a click on {node['name']} to print "
                                       f"{line!r}", still_alive=app.still_alive)
                except AssertionError as error:
                    self.save(display, window, scale, "failure")
                    raise AssertionError(f"{error}; clicked at the middle of {ring}; the console: "
                                         f"{app.stdout_lines()}; large-text-{scale}x-failure.png"
                                         ) from None
                # Connected: the node wears the active node's green border, and takes clicks
                # again.
                harness.wait_until(lambda: self.shows_active(display, window, ring),
                                   f"{scale}: {node['name']} to show itself active",
                                   still_alive=app.still_alive)
                picture = pixels(display, window)[0]
        finally:
            app.close()

    @staticmethod
    def ring_on(display, window, kind, seen=None):
        """The focus ring if it is around the big control ("control") or a node ("node"); in
        `seen`, a picture from pixels(), if given."""
        ring = focus_ring(display, window, seen)
        if not ring:
            return None
        left, top, right, bottom = ring
        circle = abs((right - left) - (bottom - top)) <= (right - left) // 10
        return ring if circle == (kind == "control") else None

    @staticmethod
    def ring_moved(display, window, before):
        """The focus ring once what it surrounds no longer looks as in the picture `before` (the
        ring may come to the same place on another node: the page scrolls to the node focused)
        and has stopped changing. Only the ring's box is compared: the big control may be
        breathing elsewhere."""
        seen = pixels(display, window)[0]
        ring = focus_ring(display, window, seen)
        if not ring:
            return None
        left, top, right, bottom = ring
        box = [(x, y) for y in range(top, bottom) for x in range(left, right)]
        again = pixels(display, window)[0]
        if any(seen[xy] != again[xy] for xy in box):
            return None
        if before and all(seen[xy] == before[xy] for xy in box):
            return None
        return ring

    @staticmethod
    def shows_active(display, window, box):
        """Whether the node in `box` has its green border: green pixels along at least half its
        perimeter (its green latency dot alone is far fewer)."""
        seen, _ = pixels(display, window, box)
        left, top, right, bottom = box
        green = sum(g > 120 and g > r + 60 and g > b + 20 for r, g, b in seen.values())
        return green >= (right - left) + (bottom - top)

    def assertPillHoldsItsText(self, display, window, control, scale):
        """The state's pill, above the big control, draws its dot and its text (the page's muted
        grey) inside its edge: its box is where the colour beside its dot first changes, going out
        up, down and left from there, and right from the end of its text."""
        # Left of the page's scroll bar, whose thumb is the same grey; and only the grey's solid
        # cores, which the edges of the brand's light text, passing through grey, never have.
        seen, _ = pixels(display, window, (0, 0, 440, control[1]))
        grey = {xy for xy, colour in seen.items() if near(colour, MUTED)}
        text = [(x, y) for x, y in grey
                if all((x + dx, y + dy) in grey for dx in (-1, 0, 1) for dy in (-1, 0, 1))]
        self.assertTrue(text, f"{scale}: the pill's text above the big control")
        left = min(x for x, _ in text)
        right = max(x for x, _ in text)
        top = min(y for _, y in text)
        bottom = max(y for _, y in text)
        dot = [y for x, y in text if x <= left + 2]
        inside = (left - 4, (min(dot) + max(dot)) // 2)  # between the pill's edge and its dot
        ground = seen[inside]

        def edge(start, step):
            x, y = start
            while (x, y) in seen and near(seen[(x, y)], ground, 6):
                x, y = x + step[0], y + step[1]
            return x if step[0] else y
        pill = (edge(inside, (-1, 0)), edge(inside, (0, -1)),
                edge((right + 2, inside[1]), (1, 0)), edge(inside, (0, 1)))
        self.save(display, window, scale, "pill")
        self.assertTrue(pill[0] < left and pill[1] < top and right < pill[2] and bottom < pill[3],
                        f"{scale}: the pill's text {(left, top, right, bottom)} runs over its edge "
                        f"{pill} (large-text-{scale}x-pill.png)")

    def assertInside(self, box, size, what):
        left, top, right, bottom = box
        width, height = size
        # A ring that touches an edge goes on beyond it.
        self.assertTrue(0 < left and 0 < top and right < width and bottom < height,
                        f"{what}: its focus ring {box} is cut by the {width}x{height} window")

    @staticmethod
    def save(display, window, scale, name):
        harness.save_screenshot(display, window, f"large-text-{scale}x-{name}.png")


def luminance(colour):
    """WCAG's relative luminance of an sRGB colour."""
    def linear(channel):
        channel /= 255
        return channel / 12.92 if channel <= 0.04045 else ((channel + 0.055) / 1.055) ** 2.4
    red, green, blue = map(linear, colour)
    return 0.2126 * red + 0.7152 * green + 0.0722 * blue


def contrast(one, other):
    lighter, darker = sorted((luminance(one), luminance(other)), reverse=True)
    return (lighter + 0.05) / (darker + 0.05)


# Texts of the page at the usual scale, the weakest first in the default scheme: their boxes in
# the window (left, top, right, bottom), each around one text on a plain ground.
TEXTS = {
    "the tunnel's detail": (100, 236, 360, 251),
    "the quota's title": (28, 322, 80, 337),
    "the routing's label": (28, 360, 82, 374),
    "the list's title": (18, 399, 95, 413),
    "the latency's title": (392, 399, 442, 413),
    "Tokyo's name": (66, 489, 185, 505),
    "Tokyo's place": (66, 506, 125, 520),
    "Tokyo's mark": (150, 507, 235, 520),
    "Tokyo's latency": (385, 496, 432, 511),
    "Hong Kong's place": (66, 560, 170, 574),
}
# Graphics that must stand out at 3:1 in high contrast, boxes as above: the big control's icon
# (its state's colour), and the focus ring around the big control with the ground beside it.
GRAPHICS = {
    "the big control's icon": (212, 108, 248, 142),
    "the focus ring": (144, 130, 164, 144),
}
NODE_EDGE = (8, 503, 26)  # x from, y, x to: across Tokyo's left border
GROUND = (4, 300)  # a point of the page's bare background


def text_contrast(seen, box):
    """A text's contrast against its ground: its strongest pixel against the box's commonest
    colour (the ground); antialiased edges are weaker, the glyphs' cores are the text's colour."""
    left, top, right, bottom = box
    colours = [seen[(x, y)] for y in range(top, bottom) for x in range(left, right)]
    ground = max(set(colours), key=colours.count)
    return max(contrast(colour, ground) for colour in colours)


class HighContrast(unittest.TestCase):
    """GTK's high-contrast themes (what GNOME's high-contrast switch turns on for GTK 3
    applications), turned on and off over the open window, from xsettingsd: the page switches at
    once, with its weakest text at 7:1 and its nodes' borders at 3:1, light on HighContrast and
    dark on HighContrastInverse, and the window's frame in the same variant; back to the usual
    dark page and a dark frame when it is turned off. In the usual scheme the nodes dimmed during a
    connect keep their texts at 3:1."""

    def test_high_contrast_followed_while_open(self):
        usual = (0x0A, 0x0E, 0x16)
        with page_under_settings({"Net/ThemeName": '"Adwaita"'}) as (display, settings, app,
                                                                    window):
            self.check_scheme(display, window, app, "Adwaita", ground=usual, dark_frame=True)
            for theme, ground, dark in [("HighContrast", (255, 255, 255), False),
                                        ("Adwaita", usual, True),
                                        ("HighContrastInverse", (0, 0, 0), True),
                                        ("HighContrast", (255, 255, 255), False)]:
                settings.change({"Net/ThemeName": f'"{theme}"'})
                self.check_scheme(display, window, app, theme, ground, dark)
                if theme.startswith("HighContrast"):
                    self.check_contrast(display, window, theme, text=7, border=3)
            settings.change({"Net/ThemeName": '"Adwaita"'})
            self.check_scheme(display, window, app, "Adwaita", usual, True)
            self.check_dimmed_nodes(display, window, app)

    def test_gnome_high_contrast_follows_the_portal_colour_scheme(self):
        """GNOME's way: its high-contrast switch turns on the plain HighContrast theme, and its
        dark preference reaches applications only through the desktop's settings portal. High
        contrast with a dark preference is white on black with a dark frame, and it follows the
        preference as it changes while the window is open, both ways."""
        with contextlib.ExitStack() as stack:
            display = stack.enter_context(harness.Display())
            stack.enter_context(harness.page_port())
            bus = stack.enter_context(session_bus())
            portal = stack.enter_context(settings_portal(bus, scheme=1))
            server = harness.DevServer(SOURCE_DIR)
            stack.callback(server.close)
            settings = DesktopSettings(display, {"Net/ThemeName": '"Adwaita"'})
            stack.callback(settings.close)
            app, window = open_app(display, {"DBUS_SESSION_BUS_ADDRESS": bus})
            stack.callback(app.close)
            usual = (0x0A, 0x0E, 0x16)
            self.check_scheme(display, window, app, "Adwaita", ground=usual, dark_frame=True)
            settings.change({"Net/ThemeName": '"HighContrast"'})
            self.check_scheme(display, window, app, "HighContrast, prefer dark", (0, 0, 0), True)
            self.check_contrast(display, window, "HighContrast, prefer dark", text=7, border=3)
            for scheme, ground, dark in [(2, (255, 255, 255), False), (1, (0, 0, 0), True)]:
                portal.change(scheme)
                self.check_scheme(display, window, app, f"HighContrast, scheme {scheme}", ground,
                                  dark)

    def check_scheme(self, display, window, app, theme, ground, dark_frame):
        def switched():
            seen, _ = pixels(display, window, (GROUND[0], GROUND[1], GROUND[0] + 1,
                                               GROUND[1] + 1))
            variant = harness.window_properties(display, window).get("_GTK_THEME_VARIANT")
            return near(seen[GROUND], ground, 2) and (variant == '"dark"') == dark_frame
        try:
            harness.wait_until(switched, f"{theme}: the page's ground {ground} and a "
                               f"{'dark' if dark_frame else 'light'} frame",
                               still_alive=app.still_alive)
        finally:
            harness.save_screenshot(display, window, f"high-contrast-{theme}.png")

    def check_contrast(self, display, window, theme, text, border):
        seen = still_pixels(display, window, f"{theme}: the page's transitions to end")
        for name, box in TEXTS.items():
            self.assertGreaterEqual(text_contrast(seen, box), text,
                                    f"{theme}: {name} (high-contrast-{theme}.png)")
        for name, box in GRAPHICS.items():
            self.assertGreaterEqual(text_contrast(seen, box), border,
                                    f"{theme}: {name} (high-contrast-{theme}.png)")
        left, y, right = NODE_EDGE
        edge = max(contrast(seen[(x, y)], seen[GROUND]) for x in range(left, right))
        self.assertGreaterEqual(edge, border, f"{theme}: a node's border against the page")

    def check_dimmed_nodes(self, display, window, app):
        """Catches the page during a connect or a disconnect (by the big control's busy colour)
        and reads the dimmed nodes there; the big control is pressed again until it is caught."""
        for _ in range(10):
            before = len(app.stdout_lines())
            press(display, "Return")
            deadline = time.monotonic() + 2
            while time.monotonic() < deadline:
                seen, _ = pixels(display, window)
                if shows_tone(seen, "busy"):
                    for name in ("Tokyo's name", "Tokyo's place", "Hong Kong's place"):
                        self.assertGreaterEqual(text_contrast(seen, TEXTS[name]), 3,
                                                f"during a call, the dimmed {name}")
                    return
                if len(app.stdout_lines()) > before and time.monotonic() > deadline - 1:
                    break
            time.sleep(1)
        self.fail("no picture of the page during a connect or a disconnect")


if __name__ == "__main__":
    APP, SOURCE_DIR = sys.argv[1:3]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
