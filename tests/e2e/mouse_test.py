#!/usr/bin/env python3
"""The real page in the real window, used with the mouse and with the mouse and keys mixed.

Usage: mouse_test.py APP (SOURCE_DIR | --release) [unittest arguments, e.g. a test class]

With SOURCE_DIR the page comes from its dev server, as in the development build; with --release the
app serves its own.

MousePaths walks a table of mouse paths, each from a fresh window, and judges each by the engine
lines it adds: every click that should act acts once, whatever came before it. RandomMouse clicks the
big control and the rows at random (seeded) at a person's pace, keeps a model of what each click
must do, and checks the engine's lines against it and the screen against the engine at the end;
QELVAR_RANDOM_MOUSE_SECONDS sets how long (a minute by default). KeyboardAfterMouse looks for the
focus ring on the screen after each key that follows a click. ToolkitKeys presses the keys with
which the toolkit opens furniture of its own over the page, and checks that none opens and that the
page keeps the keyboard.
"""

import contextlib
import os
import random
import sys
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
import harness  # noqa: E402
import keyboard_test  # noqa: E402
from keyboard_test import power_tone  # noqa: E402
from window_test import DISCONNECTING, connecting  # noqa: E402

APP = SOURCE_DIR = None  # set from the command line; SOURCE_DIR is None for a release build

# Where things are at the usual text scale: the middle of the big control and of each row.
POWER = (230, 135)
ROWS = {"nd-de-01": (230, 449), "nd-jp-01": (230, 503), "nd-hk-01": (230, 557),
        "nd-sg-01": (230, 611)}
NAME_AREA = (67, 436, 260, 451)  # the first row's name, drawn once the list is loaded
QUIET_S = 1.5  # longer than any call the page can have started (connect: 450 ms) takes to land


@contextlib.contextmanager
def window():
    """A fresh window on a display of its own, its page loaded and the keyboard on it."""
    with harness.Display() as display, harness.page_port():
        server = harness.DevServer(SOURCE_DIR) if SOURCE_DIR else None
        app = None
        try:
            keyboard_test.APP = APP
            app, window = keyboard_test.open_app(display)
            harness.wait_until(lambda: list_drawn(display, window), "the page's list",
                               still_alive=app.still_alive)
            yield Session(display, window, app)
        finally:
            if app:
                app.close()
            if server:
                server.close()


def list_drawn(display, window):
    """Whether the first row's name is drawn: light text on the page's dark ground (the window
    is white before the page's first paint)."""
    seen, _ = keyboard_test.pixels(display, window, NAME_AREA)
    light = sum(min(colour) > 200 for colour in seen.values())
    dark = sum(max(colour) < 80 for colour in seen.values())
    return light > 50 and dark > len(seen) // 2


def popups(display):
    """The windows mapped on the screen, by id: a menu or a chooser that opens is one more."""
    return harness.visible_windows(display)


class Session:
    """One window and what a person does with it."""

    def __init__(self, display, window, app):
        self.display, self.window, self.app = display, window, app

    def at(self, target):
        return POWER if target == "power" else ROWS[target]

    def click(self, target, button=1, times=1):
        x, y = self.at(target)
        harness.click(self.display, self.window, x, y, button, times, delay_ms=120)

    def keys(self, *names):
        for name in names:
            harness.keys(self.display, name)
            time.sleep(0.15)

    def lines(self):
        return self.app.stdout_lines()

    def wait_for_lines(self, count):
        harness.wait_until(lambda: len(self.lines()) >= count, f"{count} engine lines",
                           still_alive=self.app.still_alive)

    def shows(self, tunnel):
        harness.wait_until(lambda: power_tone(self.display, self.window) == tunnel,
                           f"the big control to show the tunnel {tunnel}",
                           still_alive=self.app.still_alive)

    def save(self, name):
        return harness.save_screenshot(self.display, self.window, f"mouse-{name}.png")


# The steps of a path, each done to a session.
def click(target):
    return lambda s: s.click(target)


def double_click(target):
    return lambda s: s.click(target, times=2)


def right_click_then_click(target, then):
    """A right click, then a click: the development build's menu, if it opened, is put away with
    Escape first, as a person who opened it by mistake would."""
    def step(s):
        before = popups(s.display)
        s.click(target, button=3)
        time.sleep(0.8)
        if popups(s.display) - before:
            s.keys("Escape")
            harness.wait_until(lambda: not popups(s.display) - before, "the menu put away")
        s.click(then)
    return step


def keys(*names):
    return lambda s: s.keys(*names)


def connected_after(count):
    """Until the `count`th engine line's call has landed and shows."""
    def step(s):
        s.wait_for_lines(count)
        time.sleep(0.6)
        s.shows("connected")
    return step


def pause(seconds):
    return lambda s: time.sleep(seconds)


def right_after_landing(s):
    """Within the 300 ms after a connect lands: the connect's line shows when it starts, and it
    lands 450 ms later."""
    s.wait_for_lines(1)
    time.sleep(0.6)


# Each path: what it shows, its steps from a fresh window, and the engine lines it must add.
PATHS = [
    ("the control alone", [click("power")], [connecting("nd-de-01")]),
    ("a row, then the control", [click("nd-jp-01"), connected_after(1), click("power")],
     [connecting("nd-jp-01"), DISCONNECTING]),
    ("two rows, then the control",
     [click("nd-jp-01"), connected_after(1), click("nd-hk-01"), connected_after(2),
      click("power")],
     [connecting("nd-jp-01"), connecting("nd-hk-01"), DISCONNECTING]),
    ("a row while connected", [click("power"), connected_after(1), click("nd-sg-01")],
     [connecting("nd-de-01"), connecting("nd-sg-01")]),
    ("a node connected by keyboard, then the control",
     [keys("Tab", "Down", "Return"), connected_after(1), click("power")],
     [connecting("nd-jp-01"), DISCONNECTING]),
    # The press of the right button moves the focus to the row, and the selection with it.
    ("a right click on a row, then the control", [right_click_then_click("nd-hk-01", "power")],
     [connecting("nd-hk-01")]),
    ("a double click on the control", [double_click("power")], [connecting("nd-de-01")]),
    ("a double click on a row", [double_click("nd-hk-01")], [connecting("nd-hk-01")]),
    ("a click right after a state change", [click("power"), right_after_landing, click("power")],
     [connecting("nd-de-01"), DISCONNECTING]),
    ("a click on a dimmed row during a connect",
     [click("power"), pause(0.1), click("nd-sg-01")], [connecting("nd-de-01")]),
]


class MousePaths(unittest.TestCase):
    def test_each_path_adds_exactly_its_engine_lines(self):
        for label, steps, expected in PATHS:
            with self.subTest(label), window() as session:
                for step in steps:
                    step(session)
                session.wait_for_lines(len(expected))
                time.sleep(QUIET_S)
                self.assertEqual(session.lines(), expected,
                                 f"{label}: the window as it was: {session.save('path-failure')}")


class RandomMouse(unittest.TestCase):
    """Clicks on the big control and the rows at a person's pace; a model of the page says what
    each must do. Each click is made once the one before has landed and shows, so that every click
    should act (clicks on a busy page are the paths' business), however slow the machine."""

    SEED = 25

    def test_every_click_acts(self):
        seconds = float(os.environ.get("QELVAR_RANDOM_MOUSE_SECONDS", "60"))
        chance = random.Random(self.SEED)
        targets = ["power", "power", *ROWS]
        selected, active = "nd-de-01", None
        expected, done = [], []
        with window() as session:
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                target = chance.choice(targets)
                session.click(target)
                done.append(target)
                if target == "power" and active:
                    expected.append(DISCONNECTING)
                    active = None
                elif target == "power":
                    expected.append(connecting(selected))
                    active = selected
                elif target != active:
                    expected.append(connecting(target))
                    selected = active = target
                else:
                    done[-1] += " (the active node: nothing to do)"
                try:
                    session.wait_for_lines(len(expected))
                    time.sleep(0.45)  # the longest call, from its line
                    session.shows("connected" if active else "disconnected")
                except AssertionError as error:
                    raise AssertionError(
                        f"{error}; after {len(done)} clicks: {done}; the engine's lines: "
                        f"{session.lines()}; the window: {session.save('random-failure')}"
                    ) from None
                time.sleep(chance.uniform(0.3, 1.2))
            time.sleep(QUIET_S)
            self.assertEqual(session.lines(), expected, f"{len(done)} clicks: {done}")
            session.shows("connected" if active else "disconnected")


class KeyboardAfterMouse(unittest.TestCase):
    """After a click, every key that moves the focus draws the focus ring where the focus went,
    seen on the screen."""

    # Each step: a click on a target or a key, and where the ring must then be ("control",
    # "node", or None for a click, which need not draw one).
    STEPS = [
        ("click", "nd-jp-01", None),
        ("key", "Down", "node"),
        ("key", "Tab", "control"),
        ("click", "power", None),
        ("key", "shift+Tab", "node"),
        ("key", "Up", "node"),
        ("click", "nd-de-01", None),
        ("key", "shift+Tab", "control"),
        ("key", "Tab", "node"),
    ]

    def test_the_ring_follows_each_key_after_a_click(self):
        with window() as session:
            before = None
            for index, (kind, what, ring) in enumerate(self.STEPS):
                if kind == "click":
                    session.click(what)
                    time.sleep(QUIET_S)
                    before = keyboard_test.pixels(session.display, session.window)[0]
                    continue
                harness.keys(session.display, what)
                try:
                    harness.wait_until(lambda: self.ring_moved_to(session, ring, before),
                                       f"step {index} ({what}): the focus ring on a {ring}",
                                       timeout=10, still_alive=session.app.still_alive)
                except AssertionError as error:
                    raise AssertionError(f"{error}; the window: {session.save('ring-failure')}"
                                         ) from None
                before = keyboard_test.pixels(session.display, session.window)[0]

    @staticmethod
    def ring_moved_to(session, kind, before):
        """The ring, around a `kind`, once the screen around it differs from `before`."""
        seen = keyboard_test.pixels(session.display, session.window)[0]
        ring = keyboard_test.LargeText.ring_on(session.display, session.window, kind, seen)
        if not ring:
            return None
        left, top, right, bottom = ring
        box = [(x, y) for y in range(top, bottom) for x in range(left, right)]
        return ring if any(seen[xy] != before[xy] for xy in box) else None


class ToolkitKeys(unittest.TestCase):
    """Keys with which GTK or the engine's own widgets open something over the page or end the
    app: in a release nothing opens; the development build may open the engine's menu (it holds
    the web inspector), which Escape puts away. Either way the app lives on and the page has the
    keyboard afterwards. F7 turns caret navigation on, which ends GTK 4.8 on an assertion. The
    others of GTK's and the engine's keys (every F key alone and with Ctrl, Shift, Alt and two of
    them, Ctrl and Ctrl+Shift with each letter, the Menu key, Alt+Space and the like) were tried
    on both backends, development and release, and neither crash nor open anything."""

    KEYS = ["shift+F10", "Menu", "ctrl+period", "ctrl+semicolon", "ctrl+shift+i",
            "ctrl+shift+d", "F7"]
    MENU_KEYS = {"shift+F10", "Menu"}

    def test_nothing_opens_and_the_page_keeps_the_keyboard(self):
        with window() as session:
            for key in self.KEYS:
                with self.subTest(key):
                    before = popups(session.display)
                    harness.keys(session.display, key)
                    time.sleep(1.0)
                    session.app.still_alive()
                    opened = popups(session.display) - before
                    if opened and SOURCE_DIR and key in self.MENU_KEYS:
                        session.keys("Escape")
                        time.sleep(0.3)
                    elif opened:
                        self.fail(f"{key} opened {sorted(opened)}: {session.save('key-failure')}")
            # The big control still has the keyboard: Enter connects.
            session.keys("Return")
            session.wait_for_lines(1)
            time.sleep(QUIET_S)
            self.assertEqual(session.lines(), [connecting("nd-de-01")],
                             f"after {self.KEYS}, Enter on the big control")


if __name__ == "__main__":
    APP, source = sys.argv[1:3]
    SOURCE_DIR = None if source == "--release" else source
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
