#!/usr/bin/python3
"""The real page read by Orca's review modes, which read what is on screen rather than what has
the focus.

Usage: review_test.py APP SOURCE_DIR [--unreadable REASON] [unittest arguments]

FlatReview turns on Orca's flat review over the window and moves through it line by line with
the keypad of Orca's desktop layout (7, 8, 9: the line before, this line, the line after): each
line of the page must be heard in turn. MouseReview turns on Orca's mouse review in its
preferences and moves the pointer over the page's controls: each must be heard by name.

Both walk the window's objects from its frame down, and go no further than an object that is not
both showing and visible (Orca's isShowingAndVisible, in getOnScreenObjects for flat review and
in descendantAtPoint for mouse review). Where what stops them is an object of the engine's web
process, not of the window, the run says which and reports a skip (status 77, as for a backend
that cannot hand its page to the tree at all): see docs/backends-and-accessibility.md, "Limits
that stay the engine's". Where an object of the window stops them, or nothing does and the page
is still not heard, the run fails.

Orca and its speech run as in screen_reader_test.py: a private D-Bus session and accessibility
bus, a speech-dispatcher that writes what is said to a file, and Orca in a process namespace of
its own. Mouse review finds the window under the pointer through the window manager's list of
windows, so the run has one (openbox) on its display.
"""

import contextlib
import dataclasses
import json
import os
import subprocess
import sys
import tempfile
import unittest
import warnings
from unittest import mock

sys.dont_write_bytecode = True  # keep the source tree clean
import gi  # noqa: E402
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402
import harness  # noqa: E402
import keyboard_test  # noqa: E402
import screen_reader_test  # noqa: E402
from screen_reader_test import (FOCUS_CHANGES, NOT_PROTECTED, SPEECH_PATIENCE,  # noqa: E402
                                PageFiles, Speech, accessibility_bus, heard_in_order, quiet,
                                registered_events)

APP = SOURCE_DIR = None  # set from the command line
SKIP_STATUS = screen_reader_test.SKIP_STATUS


@dataclasses.dataclass
class Step:
    label: str
    heard: str  # what must be heard after the step, within one utterance
    key: str = None  # an xdotool key name
    pointer: tuple = None  # or a point of the window's content the pointer moves to


def middle(area):
    left, top, right, bottom = area
    return (left + right) // 2, (top + bottom) // 2


# Orca's desktop layout, with Num Lock off as a desktop starts: 8 reads the line flat review is
# on, and turns flat review on where the focus is (the big control, as the window opens); 7 and 9
# move to the line above and below and read it.
FLAT_REVIEW = [
    Step("the line of the focus", "Se connecter", key="KP_Up"),
    Step("the line above: the title bar of the page", "Non protégé", key="KP_Home"),
    Step("back down to the big control", "Se connecter", key="KP_Page_Up"),
    Step("the tunnel's state", NOT_PROTECTED, key="KP_Page_Up"),
    Step("the chosen node", "Serveur choisi", key="KP_Page_Up"),
    Step("the quota's title", "Quota", key="KP_Page_Up"),
]

MOUSE_REVIEW = [
    Step("the big control", "Se connecter", pointer=middle(keyboard_test.POWER_AREA)),
    # The first row of the node list, well inside the list box at the usual scale.
    Step("the first node", "Nuremberg Direct (POC)", pointer=(230, 450)),
    Step("the big control again", "Se connecter", pointer=middle(keyboard_test.POWER_AREA)),
]


class ReviewingOrca(screen_reader_test.Orca):
    """Orca as screen_reader_test.py runs it, with the preferences in `general` set before it
    starts (Orca reads them once, as it starts)."""

    def __init__(self, display, speech, general):
        home = tempfile.mkdtemp(prefix="qelvar-orca-")
        prefs = os.path.join(home, "prefs")
        os.makedirs(prefs)
        profile = {"profile": ["Default", "default"], **general}
        with open(os.path.join(prefs, "user-settings.conf"), "w") as settings:
            json.dump({"general": general, "profiles": {"default": profile},
                       "pronunciations": {}, "keybindings": {}}, settings)
        with mock.patch.object(tempfile, "mkdtemp", return_value=home):
            super().__init__(display, speech)


def orca_on(display, speech, bus, general):
    """ReviewingOrca, once it has said it is on and listens to focus changes (as
    screen_reader_test.orca_on)."""
    orca = ReviewingOrca(display, speech, general)
    harness.wait_until(lambda: any("Screen reader on" in text for _, text in speech.utterances()),
                       "Orca to start", still_alive=orca.still_alive)
    harness.wait_until(lambda: FOCUS_CHANGES.search(registered_events(bus)),
                       "Orca to listen to focus changes", still_alive=orca.still_alive)
    return orca


@contextlib.contextmanager
def window_manager(display):
    """openbox on the display, once it has said it manages the screen."""
    process = subprocess.Popen(["openbox", "--sm-disable"], env={**os.environ,
                                                                 "DISPLAY": display.name},
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)

    def managing():
        if process.poll() is not None:
            raise AssertionError(f"openbox ended with status {process.returncode}")
        try:
            return "window id" in display.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK")
        except subprocess.CalledProcessError:
            return False
    try:
        harness.wait_until(managing, "the window manager")
        yield
    finally:
        harness.stop_group(process)


def application(pid):
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        found = desktop.get_child_at_index(index)
        if found and found.get_process_id() == pid:
            return found
    return None


def path_to_page(app_pid):
    """The objects from the window's frame down to the page's document, as (object, whether the
    window makes it). The last object of the window's process on the way is the web view's own,
    which the engine makes: an AT-SPI socket, whose states at-spi2-atk gives as the engine's root
    object's (the window cannot change them: setting them on the ATK object changes nothing on
    the bus). It and everything under it are the engine's."""
    found = application(app_pid)
    path = []
    while found is not None and found.get_role() != Atspi.Role.DOCUMENT_WEB:
        found = found.get_child_at_index(0) if found.get_child_count() else None
        if found is not None:
            found.clear_cache()
            path.append(found)
    in_window = [accessible.get_process_id() == app_pid for accessible in path]
    return [(accessible, own and index + 1 < len(path) and in_window[index + 1])
            for index, (accessible, own) in enumerate(zip(path, in_window))]


def describe(accessible):
    states = accessible.get_state_set()
    names = [Atspi.StateType(state).value_nick for state in states.get_states()]
    extents = accessible.get_extents(Atspi.CoordType.SCREEN)
    return (f"{accessible.get_role_name()} {accessible.get_name()!r} in process "
            f"{accessible.get_process_id()}, states [{', '.join(names)}], on screen at "
            f"({extents.x}, {extents.y}) {extents.width} x {extents.height}")


def first_stop(app_pid):
    """The first object on the way to the page that the review modes do not go past: not both
    showing and visible. None when there is none."""
    for accessible, own in path_to_page(app_pid):
        states = accessible.get_state_set()
        if not (states.contains(Atspi.StateType.SHOWING)
                and states.contains(Atspi.StateType.VISIBLE)):
            return accessible, own
    return None


class Review:
    """One run of the app with Orca, through `steps`; `general` is Orca's preferences."""

    steps = []
    general = {}
    record = "review"

    @classmethod
    def setUpClass(cls):
        warnings.filterwarnings("ignore", category=DeprecationWarning)
        os.environ.pop("NO_AT_BRIDGE", None)  # GTK 3 leaves the tree out when this is set
        cls.failure, cls.marks, cls.stop, cls.path = None, [], None, []
        with contextlib.ExitStack() as stack:
            display = stack.enter_context(harness.Display())
            stack.enter_context(harness.page_port())
            # The registry sends the pointer's moves, which mouse review follows, only with the
            # display to watch: it starts with the accessibility bus, and takes its environment.
            os.environ["DISPLAY"] = display.name
            bus = stack.enter_context(accessibility_bus())
            stack.enter_context(window_manager(display))
            speech = Speech()
            orca = server = app = None
            try:
                server = PageFiles(SOURCE_DIR, os.path.join(harness.PageServer.PAGES,
                                                            "withdrawn_node.js"))
                orca = orca_on(display, speech, bus, cls.general)
                app = harness.App(APP, display)
                window = harness.find_window(display, "Qelvar", app)
                display.run("xdotool", "windowfocus", "--sync", str(window))

                def alive():
                    app.still_alive()
                    orca.still_alive()
                harness.wait_until(lambda: heard_in_order(cls.spoken(speech), ["Se connecter"]),
                                   "Orca to read the big control as the window opens",
                                   SPEECH_PATIENCE, alive)
                harness.wait_until(lambda: quiet(speech, orca), "Orca to finish speaking",
                                   SPEECH_PATIENCE, alive)
                for step in cls.steps:
                    cls.marks.append(len(speech.utterances()))
                    if step.key:
                        harness.keys(display, step.key)
                    else:
                        harness.pointer_to(display, window, *step.pointer)
                    try:
                        harness.wait_until(
                            lambda: heard_in_order(cls.spoken(speech)[cls.marks[-1]:],
                                                   [step.heard]),
                            f"Orca to say {step.heard!r}", SPEECH_PATIENCE, alive)
                        harness.wait_until(lambda: quiet(speech, orca),
                                           "Orca to finish speaking", SPEECH_PATIENCE, alive)
                    except AssertionError as error:
                        cls.failure = f"{step.label}: {error}"
                        break
                # What the review modes met on their way to the page, for the verdict and the
                # report.
                cls.path = [(describe(accessible), own)
                            for accessible, own in path_to_page(app.process.pid)]
                stop = first_stop(app.process.pid)
                cls.stop = stop and (describe(stop[0]), stop[1])
            finally:
                cls.orca_log = (orca.keep_log(os.path.abspath(f"{cls.record}-orca.log"))
                                if orca else "Orca never started")
                cls.utterances = cls.spoken(speech)
                with open(f"{cls.record}-speech.txt", "w", encoding="utf-8") as record:
                    record.write(cls.transcript() + "\n")
                if orca:
                    orca.printed.seek(0)
                    printed = orca.printed.read().decode(errors="replace").strip()
                    print(f"Orca printed: {printed!r}; its status: {orca.process.poll()}",
                          file=sys.stderr)
                for part in (app, server, orca):
                    if part:
                        part.close()
                speech.close()

    @staticmethod
    def spoken(speech):
        return screen_reader_test.spoken_utterances(speech)

    @classmethod
    def transcript(cls):
        lines = screen_reader_test.transcript_lines(cls.orca_log, cls.utterances, cls.marks,
                                                    cls.steps)
        lines.append("-- from the window's frame to the page:")
        lines += [f"   {'window' if own else 'engine'}: {text}" for text, own in cls.path]
        return "\n".join(lines)

    def test_the_page_is_read(self):
        if self.failure and self.stop and not self.stop[1]:
            self.skipTest(f"the engine's {self.stop[0]} is not both showing and visible, and the "
                          f"review modes go no further ({self.failure})")
        self.assertTrue(self.path and self.path[-1][0].startswith("document web"),
                        "the page never reached the accessibility tree\n" + self.transcript())
        self.assertIsNone(self.stop and self.stop[1] and self.stop[0],
                          "an object of the window stops the review modes\n" + self.transcript())
        self.assertIsNone(self.failure, "\n" + self.transcript())


class FlatReview(Review, unittest.TestCase):
    """Flat review, line by line over the page."""

    steps, record = FLAT_REVIEW, "flat-review"


class MouseReview(Review, unittest.TestCase):
    """Mouse review, the pointer over the page's controls."""

    steps, record = MOUSE_REVIEW, "mouse-review"
    general = {"enableMouseReview": True}


if __name__ == "__main__":
    APP, SOURCE_DIR = sys.argv[1:3]
    result = unittest.main(argv=screen_reader_test.unittest_arguments(), verbosity=2,
                           exit=False).result
    skipped = result.skipped and not (result.failures or result.errors)
    sys.exit(SKIP_STATUS if skipped else 0 if result.wasSuccessful() else 1)
