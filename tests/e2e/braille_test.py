#!/usr/bin/python3
"""The real page on a braille display, through the real screen reader, and its "where am I".

Usage: braille_test.py APP SOURCE_DIR [--unreadable REASON] [unittest arguments]

brltty drives its virtual display (the X driver: a window of 40 cells on one line) under the run's
Xvfb and serves it to Orca through BrlAPI on 127.0.0.1:0; Orca runs as in screen_reader_test.py
(its own D-Bus session, accessibility bus, speech output and process namespace), with braille on,
which is its default. Orca's debug log has each line it writes to the display (`BRAILLE LINE:`) and
the part the display shows (`VISIBLE:`, with the cursor's cell). Each step's keys must end with the
line it names shown from its first cell, the cursor there, and a row's name on it once; "where am
I" (KP_Enter, Orca's desktop layout) must say what it names. BrailleBeforeTheWindow starts Orca
before the window opens; BrailleOverTheWindow turns it on over the open window, once nothing
listens on the accessibility bus, as a user turns a screen reader on.

With --unreadable the backend cannot hand its page to the accessibility tree: the run says why and
ends with status 77, which CTest reports as a skip.
"""

import dataclasses
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
import harness  # noqa: E402
import keyboard_test  # noqa: E402
import screen_reader_test as spoken  # noqa: E402
from screen_reader_test import NOT_PROTECTED  # noqa: E402
from window_test import DISCONNECTING, connecting  # noqa: E402

APP = SOURCE_DIR = None  # set from the command line
BRLAPI_HOST = "127.0.0.1:0"
BRLAPI_PORT = 4101  # BrlAPI's port for host 127.0.0.1:0
CELLS = 40
# A button's role on the display: in full by default (Orca's long braille role names), as speech
# says it.
BUTTON = spoken.BUTTON
# One line of Orca's debug log as it writes to the display, and the next: what the display shows.
LINE = re.compile(r"BRAILLE LINE:  '(.*)'\n.*VISIBLE:  '(.*)', cursor=(\d+)")


class Brltty:
    """brltty with the X driver's virtual display on `display`, no screen of its own to read, and
    BrlAPI open to anyone on 127.0.0.1:0. Its settings, state and log are the run's own."""

    def __init__(self, display):
        self.folder = tempfile.mkdtemp(prefix="qelvar-brltty-")
        settings = os.path.join(self.folder, "brltty.conf")
        open(settings, "w").close()
        self.printed = open(os.path.join(self.folder, "printed"), "w+b")
        self.process = subprocess.Popen(
            ["brltty", "--no-daemon", "--standard-error", "--stay-privileged",
             "--configuration-file", settings, "--writable-directory", self.folder,
             "--updatable-directory", self.folder, "--pid-file", os.path.join(self.folder, "pid"),
             "--braille-driver", "xw", "--braille-parameters", f"lines=1,columns={CELLS}",
             "--screen-driver", "no", "--speech-driver", "no",
             "--api-parameters", f"auth=none,host={BRLAPI_HOST}"],
            env={**os.environ, "DISPLAY": display.name}, stdout=self.printed,
            stderr=subprocess.STDOUT, start_new_session=True)
        harness.wait_until(self.serves, "brltty to serve BrlAPI", still_alive=self.still_alive)

    def serves(self):
        try:
            socket.create_connection(("127.0.0.1", BRLAPI_PORT), timeout=1).close()
            return True
        except OSError:
            return False

    def still_alive(self):
        if self.process.poll() is not None:
            self.printed.seek(0)
            raise AssertionError(f"brltty ended with status {self.process.returncode}: "
                                 + self.printed.read().decode(errors="replace"))

    def close(self):
        harness.stop_group(self.process)
        self.printed.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def log_since(orca, mark):
    """Orca's debug log from byte `mark` on."""
    try:
        with open(orca.log, "rb") as log:
            log.seek(mark)
            return log.read().decode(errors="replace")
    except FileNotFoundError:
        return ""


def flat(text):
    """Every kind of space as one space, as the lines are compared."""
    return " ".join(text.split())


@dataclasses.dataclass
class Step:
    label: str
    keys: list  # xdotool key names, pressed one after the other
    # How the line the display ends with begins, from its first cell (Orca puts a blank cell
    # before it): a control's name and role. Orca 48 goes on with its description.
    shows: str = None
    # What the line must hold exactly once: a row's name.
    once: str = None
    # Phrases that must be said after the keys, in order, each in one utterance ("where am I").
    heard: list = dataclasses.field(default_factory=list)
    console: list = dataclasses.field(default_factory=list)  # the engine lines the step prints


def where_am_i(label, *heard):
    return Step(f"Where am I: {label}", ["KP_Enter"], heard=list(heard))


# Orca 48.1 says a web list box's option as "blank" in "where am I", whatever the page: its web
# script takes an option of a list box for a widget without text (`isNonEntryTextWidget` in
# scripts/web/script_utilities.py), so the object's contents are an empty string, which the speech
# generator says as a blank line before it would fall back to the name (`_generate_list_item`).
# There only the row's position is checked; Orca 43 says the name.
WHERE_AM_I_SAYS_THE_ROW = spoken.ORCA_VERSION < 48


def where_am_i_on_row(label, reading, position):
    return where_am_i(label, *([reading] if WHERE_AM_I_SAYS_THE_ROW else []), position)


def row(*parts):
    return ", ".join(parts)


NUREMBERG = row("Nuremberg Direct (POC)", "Nuremberg, Allemagne", "32 ms", "Recommandé")
TOKYO = row("Tokyo CN2 GIA", "Tokyo, Japon", "28 ms", "Recommandé")
SINGAPORE = row("Singapour Diversité", "Singapour", "35 ms")
OFF = f"Se connecter, {NOT_PROTECTED} {BUTTON}"


def connected_to(node):
    return f"Se déconnecter, Connecté à {node} {BUTTON}"


# A node withdrawn from the native catalogue after the page read it (pages/withdrawn_node.js): its
# connect fails at once, with the native side's message.
FAILS = Step("Enter on a withdrawn node fails, on its row, its name once", ["Return"],
             row(SINGAPORE, "Échec de la connexion : Serveur non trouvé"), "Singapour Diversité",
             console=[connecting("nd-sg-01-withdrawn")])
TRY_AGAIN = Step("Tab goes round to the big control, which offers to try again", ["Tab"],
                 f"Réessayer, Échec de la connexion {BUTTON}")

# Orca running before the window opens, keys only.
STEPS = [
    Step("the window opens on the big control, with the tunnel's state", [], OFF),
    where_am_i("the big control and its state", OFF),
    Step("Enter on the big control connects", ["Return"], connected_to("Nuremberg Direct (POC)"),
         console=[connecting("nd-de-01")]),
    Step("Tab goes to the list, on the active node", ["Tab"], row(NUREMBERG, "Actif", "Connecté"),
         "Nuremberg Direct (POC)"),
    where_am_i_on_row("the row's name and position", NUREMBERG, "1 of 4"),
    Step("Down reads the next node, without the tunnel's state", ["Down"], TOKYO, "Tokyo CN2 GIA"),
    Step("Enter on Tokyo switches to it, on its row", ["Return"], row(TOKYO, "Actif", "Connecté"),
         "Tokyo CN2 GIA", console=[connecting("nd-jp-01")]),
    Step("Shift+Tab reads the big control as it now is", ["shift+Tab"], connected_to("Tokyo CN2 GIA")),
    where_am_i("the big control, connected", connected_to("Tokyo CN2 GIA")),
    Step("Enter on the big control disconnects", ["Return"], OFF, console=[DISCONNECTING]),
    Step("Tab reads the node as it now is", ["Tab"], TOKYO, "Tokyo CN2 GIA"),
    Step("End goes to the last node", ["End"], SINGAPORE, "Singapour Diversité"),
    where_am_i_on_row("the last row", SINGAPORE, "4 of 4"),
    FAILS,
    TRY_AGAIN,
]

# Orca turned on over the open window, keys only.
LATE_STEPS = [
    Step("Tab goes to the list, on the chosen node", ["Tab"], NUREMBERG, "Nuremberg Direct (POC)"),
    Step("Shift+Tab reads the big control and the tunnel's state", ["shift+Tab"], OFF),
    Step("Enter on the big control connects", ["Return"], connected_to("Nuremberg Direct (POC)"),
         console=[connecting("nd-de-01")]),
    Step("Tab goes to the list, on the active node", ["Tab"], row(NUREMBERG, "Actif", "Connecté"),
         "Nuremberg Direct (POC)"),
    where_am_i_on_row("the row's name and position", NUREMBERG, "1 of 4"),
    Step("Shift+Tab reads the big control as it now is", ["shift+Tab"],
         connected_to("Nuremberg Direct (POC)")),
    Step("Enter on the big control disconnects", ["Return"], OFF, console=[DISCONNECTING]),
    Step("Tab reads the node as it now is", ["Tab"], NUREMBERG, "Nuremberg Direct (POC)"),
    Step("End goes to the last node", ["End"], SINGAPORE, "Singapour Diversité"),
    FAILS,
    TRY_AGAIN,
    where_am_i("the big control after a failure", f"Réessayer, Échec de la connexion {BUTTON}"),
]


class BrailleSession:
    """One run of the app with brltty's display and Orca: the line each of `steps` leaves on the
    display, and what "where am I" says. The run leaves Orca's log in `record`-orca.log."""

    steps = STEPS
    late = False
    record = "braille"

    @classmethod
    def setUpClass(cls):
        # GTK 3 leaves the accessibility tree out when this is set.
        os.environ.pop("NO_AT_BRIDGE", None)
        os.environ["BRLAPI_HOST"] = BRLAPI_HOST  # for Orca, which takes the environment's
        cls.results, cls.failure, cls.console, cls.orca_log = [], None, [], "Orca never started"
        with harness.Display() as display, harness.page_port(), \
                spoken.accessibility_bus() as bus:
            braille = speech = orca = server = app = None
            try:
                braille = Brltty(display)
                speech = spoken.Speech()
                if not cls.late:
                    orca = spoken.orca_on(display, speech, bus)
                server = spoken.PageFiles(SOURCE_DIR, os.path.join(harness.PageServer.PAGES,
                                                                   "withdrawn_node.js"))
                app = harness.App(APP, display)
                window = harness.find_window(display, "Qelvar", app)
                display.run("xdotool", "windowfocus", "--sync", str(window))
                if cls.late:
                    harness.wait_until(
                        lambda: keyboard_test.power_tone(display, window) == "disconnected",
                        "the page to show the big control", still_alive=app.still_alive)
                    harness.wait_until(lambda: spoken.registered_events(bus) == spoken.NOBODY_LISTENS,
                                       "nobody to listen on the accessibility bus",
                                       still_alive=app.still_alive)
                    orca = spoken.orca_on(display, speech, bus)
                    # Orca reads the window as it starts: the steps start once it has.
                    harness.wait_until(lambda: spoken.quiet(speech, orca), "Orca to settle",
                                       spoken.SPEECH_PATIENCE, orca.still_alive)

                def alive():
                    app.still_alive()
                    orca.still_alive()
                    braille.still_alive()
                printed = 0
                for step in cls.steps:
                    cls.run_step(display, speech, orca, app, step, alive, printed)
                    printed += len(step.console)
                    if cls.failure:
                        break
                harness.close_window(display, window)
                cls.exit_status = app.wait()
                cls.console = app.stdout_lines()
            finally:
                if orca:
                    cls.orca_log = orca.keep_log(os.path.abspath(f"{cls.record}-orca.log"))
                for part in (app, server, orca, speech, braille):
                    if part:
                        part.close()

    @classmethod
    def run_step(cls, display, speech, orca, app, step, alive, printed):
        mark, said = orca.log_size(), len(speech.utterances())
        for key in step.keys:
            harness.keys(display, key)

        def lines():
            """The lines written since the keys; not Orca's own messages ("Focus mode"), which it
            shows for a while with no cursor and then puts the line back."""
            return [(flat(line), flat(visible), int(cursor))
                    for line, visible, cursor in LINE.findall(log_since(orca, mark))
                    if int(cursor) > 0]

        def heard():
            return spoken.heard_in_order(spoken.SpeechSession.spoken(speech)[said:], step.heard)
        try:
            if step.shows:
                harness.wait_until(lambda: any(line.startswith(flat(step.shows))
                                               for line, _, _ in lines()),
                                   f"the display to show {step.shows!r}", spoken.SPEECH_PATIENCE,
                                   alive)
            if step.heard:
                harness.wait_until(heard, f"Orca to say {step.heard}", spoken.SPEECH_PATIENCE, alive)
            if step.console:
                harness.wait_until(lambda: len(app.stdout_lines()) >= printed + len(step.console),
                                   f"the engine lines {step.console}", still_alive=alive)
                time.sleep(spoken.LANDING_S)
            harness.wait_until(lambda: spoken.quiet(speech, orca), "Orca to finish",
                               spoken.SPEECH_PATIENCE, alive)
        except AssertionError as error:
            cls.failure = f"{step.label}: {error}\nlines: {lines()}\nsaid: " \
                          f"{spoken.SpeechSession.spoken(speech)[said:]}\n(Orca's log: {cls.record}-orca.log)"
        # What the display was left with, once Orca had finished.
        cls.results.append((step, lines()[-1:] if step.shows else []))

    def test_each_step_ends_on_its_line_and_is_heard(self):
        self.assertIsNone(self.failure)
        self.assertEqual(len(self.results), len(self.steps))

    def test_the_display_shows_each_line_from_its_first_cell_and_a_name_once(self):
        for step, last in self.results:
            if not step.shows:
                continue
            with self.subTest(step.label):
                self.assertEqual(len(last), 1)
                [(line, visible, cursor)] = last
                self.assertTrue(line.startswith(flat(step.shows)), line)
                self.assertEqual((visible, cursor), (flat(line[:CELLS]), 1))
                if step.once:
                    self.assertEqual(line.count(step.once), 1, line)

    def test_console_and_exit(self):
        self.assertEqual(self.console, [line for step in self.steps for line in step.console])
        self.assertEqual(self.exit_status, 0)


class BrailleBeforeTheWindow(BrailleSession, unittest.TestCase):
    """Orca running before the window opens."""


class BrailleOverTheWindow(BrailleSession, unittest.TestCase):
    """Orca turned on over the open window."""

    steps, late, record = LATE_STEPS, True, "braille-late"


if __name__ == "__main__":
    APP, SOURCE_DIR = sys.argv[1:3]
    spoken.APP, spoken.SOURCE_DIR = APP, SOURCE_DIR
    unittest.main(argv=spoken.unittest_arguments(), verbosity=2)
