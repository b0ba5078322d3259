#!/usr/bin/python3
"""The real page heard through the real screen reader.

Usage: screen_reader_test.py APP SOURCE_DIR [--unreadable REASON] [unittest arguments]

Debian's Orca runs inside a private D-Bus session with an accessibility bus of its own (the script
runs itself under dbus-run-session). It speaks through a speech-dispatcher of the run's own whose
output module writes each utterance to a file instead of a sound card. Keys go to the window
through xdotool, as a user's would. ScreenReaderSpeech walks a table of steps (the window
opening, connecting, moving through the list, switching node, disconnecting, a failed connect, Tab
round the page) and checks, for each, what must be heard, in order, and what must never be heard
then: the state before the change, a reading of the web view itself, a list's "not selected".
Some steps first give the keyboard to another window (an xmessage) and back, as Alt+Tab does: the
focused control must be read again, and be the braille display's last line, from Orca's log.

LateScreenReader and LateScreenReaderMixed turn Orca on only once the page is up and nothing
listens on the accessibility bus, as a user turns a screen reader on over an open window: the page
must be heard all the same (the big control and the tunnel's state, a connect, a disconnect, a
failed connect), by keys, and by keys and clicks mixed. WebKit's sandbox keeps from the page's web
process the news of a screen reader that starts after it; the window makes up for it (see
shell/src/webkitgtk/screen_readers.cpp), and withdraws what it registered for that soon, which
LateScreenReader checks too. Orca started over the window must read the focused control before
any key.

Each run's Orca has a process namespace of its own, and a process named `orca` stands beside it
(AnotherOrca): Orca ends at once when it sees another `orca` of the same user, a developer's own
screen reader or another run's.

The page is the real one, served as files, but for its entry script (pages/withdrawn_node.js): one
node is withdrawn from the native catalogue after the page has read it, so that connecting to it
fails on the native side with the native side's own message.

With --unreadable the backend cannot hand its page to the accessibility tree, so there is nothing
for a screen reader to read: the run says why and ends with status 77, which CTest reports as a
skip.
"""

import contextlib
import dataclasses
import mimetypes
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import tty
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.dont_write_bytecode = True  # keep the source tree clean
import harness  # noqa: E402
import keyboard_test  # noqa: E402
from window_test import DISCONNECTING, connecting  # noqa: E402

APP = SOURCE_DIR = None  # set from the command line
SKIP_STATUS = 77  # CTest's SKIP_RETURN_CODE for this test
BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
PRIVATE_SESSION = "QELVAR_E2E_PRIVATE_SESSION"  # set once the script runs in its own session
# How long a reading may take to be heard: Orca on a busy machine, behind the engine's waits.
SPEECH_PATIENCE = 30.0
# From a call's engine line until it has landed on the page: a connect waits 450 ms.
LANDING_S = 0.6
# How long Orca must stay silent to count as done speaking.
QUIET_S = 0.8
# How soon after the page shows the window must have withdrawn the registration it makes for each
# web process: generous, and well below the 30 s after which the window withdraws it regardless.
WITHDRAWN_WITHIN_S = 15.0


class Speech:
    """A speech-dispatcher of its own whose one output module, the generic one, runs a small
    script per utterance that appends the utterance's language and text to a file."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="qelvar-speech-")
        self.heard_file = os.path.join(self.folder, "heard")
        self.socket = os.path.join(self.folder, "speechd.sock")
        config = os.path.join(self.folder, "config")
        os.makedirs(os.path.join(config, "modules"))
        writer = os.path.join(self.folder, "write-utterance")
        with open(writer, "w") as script:
            script.write(f"#!/bin/sh\nprintf '%s\\t%s\\n' \"$1\" \"$2\" >> '{self.heard_file}'\n")
        os.chmod(writer, 0o755)
        with open(os.path.join(config, "speechd.conf"), "w") as conf:
            # libao falls back to its null driver where there is no sound card; the generic
            # module opens the audio output even though its command plays nothing.
            conf.write('AddModule "file" "sd_generic" "file.conf"\nDefaultModule file\n'
                       'AudioOutputMethod "libao"\nLogLevel 2\n'
                       f'LogDir "{self.folder}"\n')
        with open(os.path.join(config, "modules", "file.conf"), "w") as conf:
            # One chunk per utterance: the module would otherwise cut it at punctuation, and
            # strip some signs. A language it does not know is written in Latin-1.
            conf.write(f'GenericExecuteSynth "{writer} \\\'$LANGUAGE\\\' \\\'$DATA\\\'"\n'
                       'GenericMaxChunkLength 100000\nGenericDelimiters "\x01"\n'
                       'GenericStripPunctChars "\x01"\n')
            # Orca 48 asks for the locale's language, which is "c" under LANG=C.UTF-8.
            for language in ("fr", "en", "c"):
                conf.write(f'GenericLanguage "{language}" "{language}" "utf-8"\n'
                           f'AddVoice "{language}" "MALE1" "{language}"\n')
        self.process = subprocess.Popen(
            ["speech-dispatcher", "--run-single", "--timeout", "0", "--config-dir", config,
             "--communication-method", "unix_socket", "--socket-path", self.socket,
             "--pid-file", os.path.join(self.folder, "pid")],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        harness.wait_until(lambda: os.path.exists(self.socket), "speech-dispatcher's socket",
                           still_alive=self.still_alive)

    def still_alive(self):
        if self.process.poll() is not None:
            raise AssertionError("speech-dispatcher ended: " + self.process.stderr.read().decode())

    @property
    def address(self):
        return "unix_socket:" + self.socket

    def utterances(self):
        """Everything spoken so far, in order, as (language, text) with Orca's markup taken out."""
        try:
            with open(self.heard_file, encoding="utf-8", errors="replace") as heard:
                lines = heard.read().splitlines()
        except FileNotFoundError:
            return []
        spoken = []
        for line in lines:
            language, _, text = line.partition("\t")
            text = re.sub(r"<[^>]*>", "", text)
            for entity, sign in (("&lt;", "<"), ("&gt;", ">"), ("&amp;", "&")):
                text = text.replace(entity, sign)
            spoken.append((language, " ".join(text.split())))
        return spoken

    def close(self):
        harness.stop_group(self.process)
        self.process.stderr.close()
        shutil.rmtree(self.folder, ignore_errors=True)


class Orca:
    """Debian's screen reader with preferences of its own, speaking through `speech`.

    It runs in a process namespace of its own: Orca ends at once, saying so only on its standard
    output, when it finds another process named `orca` of the same user (`pgrep -u UID -x orca`),
    which a developer's own screen reader is, and so is another run's. What it prints goes to a
    file, for the report when it ends.

    Orca writes its debug log through a buffer that it flushes only when full, so a line it has
    just put on the braille display could wait in it for as long as Orca has nothing more to say.
    It is given a terminal instead, to which Python writes line by line, and what comes out of
    the terminal is copied to the log file as it comes."""

    def __init__(self, display, speech):
        self.home = tempfile.mkdtemp(prefix="qelvar-orca-")
        env = {**os.environ, "DISPLAY": display.name, "HOME": self.home,
               "SPEECHD_ADDRESS": speech.address,
               "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
               "XDG_DATA_HOME": os.path.join(self.home, "data"),
               "XDG_CACHE_HOME": os.path.join(self.home, "cache")}
        self.log = os.path.join(self.home, "debug.out")
        self.printed = open(os.path.join(self.home, "printed"), "w+b")
        # The terminal's end that Orca opens by name is held open here too until Orca has ended:
        # with no one holding it, the other end reads as closed, before Orca has even opened it.
        terminal, self.orca_end = os.openpty()
        tty.setraw(self.orca_end)  # the log's bytes as Orca wrote them, no carriage returns added
        self.copier = threading.Thread(target=copy_out, args=(terminal, self.log), daemon=True)
        self.copier.start()
        self.process = subprocess.Popen(
            [*own_process_namespace(), "orca", "--user-prefs", os.path.join(self.home, "prefs"),
             "--debug-file", os.ttyname(self.orca_end)],
            env=env, stdout=self.printed, stderr=subprocess.STDOUT, start_new_session=True)

    def still_alive(self):
        if self.process.poll() is not None:
            self.printed.seek(0)
            raise AssertionError(f"orca ended with status {self.process.returncode}: "
                                 + self.printed.read().decode(errors="replace"))

    def log_size(self):
        with contextlib.suppress(OSError):
            return os.path.getsize(self.log)
        return 0

    def braille_lines(self, since):
        """The lines Orca put on the braille display since its log was `since` bytes long."""
        with open(self.log, "rb") as log:
            log.seek(since)
            text = log.read().decode(errors="replace")
        return [line.strip() for line in re.findall(r"BRAILLE LINE:\s+'(.*)'$", text, re.M)]

    def keep_log(self, path):
        """Keeps Orca's own account of the events it had and what it made of them."""
        with contextlib.suppress(OSError):
            shutil.copyfile(self.log, path)
        return path

    def close(self):
        harness.stop_group(self.process)
        os.close(self.orca_end)
        self.copier.join(timeout=harness.PATIENCE)
        self.printed.close()
        shutil.rmtree(self.home, ignore_errors=True)


def copy_out(terminal, path):
    """Copies what comes out of `terminal` to the file at `path` until its other end is closed."""
    with open(path, "wb", buffering=0) as log:
        while True:
            try:
                chunk = os.read(terminal, 65536)
            except OSError:  # the other end closed: Orca has ended
                break
            if not chunk:
                break
            log.write(chunk)
    os.close(terminal)


def own_process_namespace():
    """The command that runs a command in a process namespace of its own, with its own /proc, so
    that it sees only its own processes. Without root, in a user namespace that maps the user to
    itself: D-Bus still knows it by its own user id."""
    command = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child"]
    return command if os.geteuid() == 0 else [*command[:1], "--map-current-user", *command[1:]]


class AnotherOrca:
    """A process named `orca` of the same user that is not a screen reader, as a user's own Orca
    would be to the one a run starts."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="qelvar-other-orca-")
        program = os.path.join(self.folder, "orca")
        shutil.copyfile(shutil.which("sleep"), program)
        os.chmod(program, 0o755)
        self.process = subprocess.Popen([program, "infinity"], start_new_session=True)
        harness.wait_until(self.seen, "the other orca to be seen")

    def seen(self):
        return subprocess.run(["pgrep", "-u", str(os.getuid()), "-x", "orca"],
                              stdout=subprocess.DEVNULL).returncode == 0

    def close(self):
        harness.stop_group(self.process)
        shutil.rmtree(self.folder, ignore_errors=True)


@contextlib.contextmanager
def accessibility_bus():
    """The AT-SPI bus, registered on this session bus as org.a11y.Bus, for the run; yields its
    address. Its socket goes in a runtime folder of the run's own: by default it is one path for
    the whole user (~/.cache/at-spi/bus), which another run ending would take away."""
    runtime = tempfile.mkdtemp(prefix="qelvar-a11y-")
    launcher = subprocess.Popen([BUS_LAUNCHER, "--launch-immediately"], start_new_session=True,
                                env={**os.environ, "XDG_RUNTIME_DIR": runtime},
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        subprocess.run(["gdbus", "wait", "--session", "--timeout", str(int(harness.PATIENCE)),
                        "org.a11y.Bus"], check=True, timeout=harness.PATIENCE + 5)
        reply = subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus",
                                "--object-path", "/org/a11y/bus",
                                "--method", "org.a11y.Bus.GetAddress"],
                               capture_output=True, text=True, check=True,
                               timeout=harness.PATIENCE).stdout
        yield re.fullmatch(r"\('(.*)',\)", reply.strip()).group(1)
    finally:
        harness.stop_group(launcher)
        launcher.stderr.close()
        shutil.rmtree(runtime, ignore_errors=True)


def registered_events(address):
    """What anyone listens to on the accessibility bus at `address`, as the registry says:
    "(@a(ss) [],)" when nobody does."""
    return subprocess.run(["gdbus", "call", "--address", address,
                           "--dest", "org.a11y.atspi.Registry",
                           "--object-path", "/org/a11y/atspi/registry",
                           "--method", "org.a11y.atspi.Registry.GetRegisteredEvents"],
                          capture_output=True, text=True, check=True,
                          timeout=harness.PATIENCE).stdout.strip()


NOBODY_LISTENS = "(@a(ss) [],)"
# A registration that takes in the focus changes, as the registry lists it: the event itself or one
# of the kinds it belongs to.
FOCUS_CHANGES = re.compile(r"'Object:(StateChanged:(Focused)?)?'")


def spoken_form(text):
    """Text as it reaches the speech output: Orca turns the ellipsis into three dots, and every
    kind of space is one space."""
    return " ".join(text.replace("…", "...").split())


class PageFiles:
    """The page's own files on the page address, as a plain server gives them, with `entry` as
    its /main.js."""

    def __init__(self, source_dir, entry):
        root = os.path.realpath(os.path.join(source_dir, "src"))

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                path = self.path.split("?", 1)[0]
                if path == "/main.js":
                    file = entry
                else:
                    file = os.path.realpath(os.path.join(root, path.lstrip("/") or "index.html"))
                    if not file.startswith(root + os.sep):
                        self.send_error(404)
                        return
                try:
                    with open(file, "rb") as content:
                        body = content.read()
                except OSError:
                    self.send_error(404)
                    return
                kind = "text/javascript" if file.endswith(".js") else mimetypes.guess_type(file)[0]
                self.send_response(200)
                self.send_header("Content-Type", f"{kind or 'application/octet-stream'}; "
                                                 "charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *_):
                pass

        harness.expect_port_free()
        self._server = ThreadingHTTPServer((harness.PAGE_HOST, harness.PAGE_PORT), Handler)
        self._server.daemon_threads = True
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    def close(self):
        self._server.shutdown()
        self._server.server_close()


@dataclasses.dataclass
class Step:
    label: str
    keys: list  # xdotool key names, pressed one after the other
    heard: list  # phrases that must be heard after the keys, in this order, each in one utterance
    never: list  # phrases that must not be heard from the keys until the next step's
    console: list = dataclasses.field(default_factory=list)  # the engine lines the step prints
    # A busy state's reading (a connect lasts 450 ms, a disconnect 200 ms): Orca 43 says it when
    # it gets to the control before the state is over, and drops it when WebKit's events reach
    # it later than that (a loaded machine). Reported, not required.
    passing: list = dataclasses.field(default_factory=list)
    # A click after the keys, on the middle of "power" (the big control) or of "focus" (the
    # control the focus ring is around).
    click: str = None
    # Before the keys, another window takes the keyboard, and then the window again.
    away: bool = False
    # Phrases heard at most once from the keys until the next step's: news said once.
    once: list = dataclasses.field(default_factory=list)
    # What the braille display shows once the step is over: the start of Orca's last line.
    brailled: str = None


NOT_PROTECTED = "Vous n’êtes pas protégé"


def orca_version():
    found = re.search(r"(\d+)\.", subprocess.run(["orca", "--version"], capture_output=True,
                                                 text=True, check=True).stdout)
    return int(found.group(1))


# The words Orca says for a button's role: Orca 43 (Debian 12) says "push button", Orca 48
# (Debian 13) "button".
ORCA_VERSION = orca_version()
BUTTON = "push button" if ORCA_VERSION < 48 else "button"
# While a screen reader runs, the tunnel's news is in the name of the control it is read on: the
# big control's after its label ("Se connecter, Vous n’êtes pas protégé"), the node's row's after
# its marks ("…, Actif, Connecté"), where Orca 48 does not drop it as a repeat of the name.


# Orca 48 is told of no click here (its log shows no mouse event): the last input it knows of is the
# Down before, a line move, so when the click's renewal puts the focus on a fresh copy of the row
# and the one it left is gone, it presents the move as a line of the page: some runs the row's
# description without its name, some nothing (its log: "Last input event was line nav; old_focus
# is invalid"). The row is right in the tree all the same, and the next key reads it as it now is.
# Orca 43 reads the row.
CLICKS_READ_AS_LINES = ORCA_VERSION >= 48

# As the window comes back, Orca 48 asks the web view's own object for its state afresh, where Orca
# 43 keeps what the window tells it. On GTK 3 that object (WebKit's, a socket) answers no state at
# all, which Orca says as "grayed." before it reads the control (docs/backends-and-accessibility.md,
# "Limits that stay the engine's"). On GTK 4 it is not said.
GRAYED_ON_RETURN = ORCA_VERSION >= 48


# Never said at any step: the web view itself, which has no name, so that Orca reads only its
# state; a list option's "not selected", which would mean the selection does not follow the
# focus; and the quota's share alone, as Orca reads a progress bar's value as it changes. Whole
# utterances.
NEVER_ALONE = ["grayed.", "not selected.", "14 percent."]

# Steps that more than one session takes, from the same state of the page.
ON_THE_CONTROL = Step(
    "the window opens on the big control", [],
    [f"Se connecter, {NOT_PROTECTED} {BUTTON}", "Serveur choisi : Nuremberg Direct (POC)"],
    ["Connecté"])
CONNECTS = Step(
    "Enter on the big control connects", ["Return"],
    [f"Se déconnecter, Connecté à Nuremberg Direct (POC) {BUTTON}", "Nuremberg, Allemagne 32 ms"],
    [NOT_PROTECTED, "Se connecter"], [connecting("nd-de-01")],
    [f"Connexion…, Connexion à Nuremberg Direct (POC)… {BUTTON}"])
TO_THE_ACTIVE_NODE = Step(
    "Tab goes to the list, on the active node", ["Tab"],
    ["Nuremberg Direct (POC), Nuremberg, Allemagne, 32 ms, Recommandé, Actif, Connecté"],
    [NOT_PROTECTED])
DOWN_TO_TOKYO = Step(
    "Down reads the next node, without the tunnel's news", ["Down"],
    ["Tokyo CN2 GIA, Tokyo, Japon, 28 ms, Recommandé"], ["Actif", "Connecté"])
# The native side refuses an unknown node at once: there is no "Connexion…" to hear.
FAILS = Step(
    "Enter on a withdrawn node fails, and the error is read on it", ["Return"],
    ["Singapour Diversité, Singapour, 35 ms, Échec de la connexion : Serveur non trouvé"],
    ["Connecté à", "Actif"], [connecting("nd-sg-01-withdrawn")])
TRY_AGAIN = Step(
    "Tab goes round to the big control, which offers to try again", ["Tab"],
    [f"Réessayer, Échec de la connexion {BUTTON}", "Serveur non trouvé"],
    ["Se connecter", "Connecté à"])


def comes_back(reading, stale, brailled):
    """Another window takes the keyboard and gives it back: the focused control is read again,
    not only the window, and the display shows it."""
    return Step("Coming back to the window reads the focused control", [], reading, stale,
                away=True, brailled=brailled)


BACK_ON_THE_CONTROL = comes_back(ON_THE_CONTROL.heard, ON_THE_CONTROL.never, "Se connecter")


def back_to_the_control(node, detail, stale=()):
    """Shift+Tab from the list to the big control, connected to `node`."""
    return Step("Shift+Tab reads the big control as it now is", ["shift+Tab"],
                [f"Se déconnecter, Connecté à {node} {BUTTON}", detail],
                ["Se connecter", NOT_PROTECTED, *stale])


def disconnects(label, node, keys=("Return",), click=None):
    """The big control disconnects from `node`, and offers to connect to it again."""
    return Step(label, list(keys),
                [f"Se connecter, {NOT_PROTECTED} {BUTTON}", f"Serveur choisi : {node}"],
                ["Connecté à", "Se déconnecter"], [DISCONNECTING], [f"Déconnexion… {BUTTON}"],
                click=click)


def back_to_the_list(reading):
    """Tab from the big control after a disconnect: the list, all four nodes counted, and the node
    it left, no longer active."""
    return Step("Tab reads the node as it now is", ["Tab"], ["List with 4 items", reading],
                ["Actif", "Connecté"])


TO_THE_LAST_NODE = Step("End goes to the last node", ["End"],
                        ["Singapour Diversité, Singapour, 35 ms"], ["Actif", "Connecté"])

HONG_KONG_ACTIVE = "Hong Kong Latency Edge, Hong Kong, SAR, 18 ms, Actif, Connecté"

# Orca running before the window opens, keys only.
STEPS = [
    ON_THE_CONTROL,
    BACK_ON_THE_CONTROL,
    CONNECTS,
    TO_THE_ACTIVE_NODE,
    DOWN_TO_TOKYO,
    comes_back(DOWN_TO_TOKYO.heard, DOWN_TO_TOKYO.never, "Tokyo CN2 GIA"),
    Step("Down again", ["Down"], ["Hong Kong Latency Edge, Hong Kong, SAR, 18 ms"],
         ["Actif", "Connecté"]),
    # Arrows pressed while the connect runs move nothing (the list takes no choice meanwhile).
    Step("Enter on Hong Kong, then arrows, switches to it, its landing read once on the node",
         ["Return", "Down", "Up"], [HONG_KONG_ACTIVE],
         ["Connecté à Nuremberg", NOT_PROTECTED], [connecting("nd-hk-01")],
         ["Hong Kong Latency Edge, Hong Kong, SAR, 18 ms, Connexion en cours"],
         once=[HONG_KONG_ACTIVE]),
    back_to_the_control("Hong Kong Latency Edge", "Hong Kong, SAR 18 ms",
                        ["Nuremberg", HONG_KONG_ACTIVE]),
    disconnects("Enter on the big control disconnects", "Hong Kong Latency Edge"),
    back_to_the_list("Hong Kong Latency Edge, Hong Kong, SAR, 18 ms"),
    TO_THE_LAST_NODE,
    FAILS,
    TRY_AGAIN,
    Step("Shift+Tab goes round to the list", ["shift+Tab"],
         ["Singapour Diversité, Singapour, 35 ms, Échec de la connexion"], ["Connecté à"]),
    Step("Up leaves the failed node and its error behind", ["Up"],
         ["Hong Kong Latency Edge, Hong Kong, SAR, 18 ms"], ["Serveur non trouvé", "Échec"]),
]

TO_THE_CHOSEN_NODE = Step(
    "Tab goes to the list, on the chosen node", ["Tab"],
    ["Nuremberg Direct (POC), Nuremberg, Allemagne, 32 ms, Recommandé"], ["Actif", "Connecté"])

# Keys only: the page, the tunnel's state, a connect, a disconnect and a failed connect.
LATE_STEPS = [
    dataclasses.replace(ON_THE_CONTROL,
                        label="Orca turned on over the window reads the big control"),
    BACK_ON_THE_CONTROL,
    TO_THE_CHOSEN_NODE,
    comes_back(TO_THE_CHOSEN_NODE.heard, TO_THE_CHOSEN_NODE.never, "Nuremberg Direct (POC)"),
    dataclasses.replace(ON_THE_CONTROL, label="Shift+Tab reads the big control and the tunnel",
                        keys=["shift+Tab"]),
    CONNECTS,
    TO_THE_ACTIVE_NODE,
    back_to_the_control("Nuremberg Direct (POC)", "Nuremberg, Allemagne 32 ms"),
    disconnects("Enter on the big control disconnects", "Nuremberg Direct (POC)"),
    back_to_the_list("Nuremberg Direct (POC), Nuremberg, Allemagne, 32 ms, Recommandé"),
    TO_THE_LAST_NODE,
    FAILS,
    TRY_AGAIN,
]

# Keys and clicks mixed: what a click does is heard where it happens, and keys go on from there.
LATE_MIXED_STEPS = [
    TO_THE_CHOSEN_NODE,
    DOWN_TO_TOKYO,
    Step("A click on Tokyo's row connects to it, read on the row", [],
         [] if CLICKS_READ_AS_LINES else ["Tokyo CN2 GIA, Tokyo, Japon, 28 ms, Recommandé, Actif, Connecté"],
         [NOT_PROTECTED], [connecting("nd-jp-01")],
         ["Tokyo CN2 GIA, Tokyo, Japon, 28 ms, Recommandé, Connexion en cours",
          *(["Actif, Connecté"] if CLICKS_READ_AS_LINES else [])],
         click="focus"),
    disconnects("A click on the big control disconnects, read on it", "Tokyo CN2 GIA", keys=(),
                click="power"),
    Step("Tab goes back to the list, on Tokyo as it now is", ["Tab"],
         ["Tokyo CN2 GIA, Tokyo, Japon, 28 ms, Recommandé"], ["Actif", "Connecté"]),
]


def quiet(speech, orca, for_s=QUIET_S):
    """Whether Orca has said nothing new and handled no event for `for_s` seconds. Its speech
    alone is not enough: under load Orca 48 took 0.6 s from the page's focus event to the words,
    and the words reach the recording later still; its log grows with every event it works on."""
    def now():
        return len(speech.utterances()), orca.log_size()
    before = now()
    time.sleep(for_s)
    return now() == before


def heard_in_order(spoken, phrases):
    """Whether each phrase is within one utterance of `spoken`, each after the one before."""
    utterance, offset = 0, 0
    for phrase in map(spoken_form, phrases):
        while utterance < len(spoken):
            found = spoken[utterance].find(phrase, offset)
            if found >= 0:
                offset = found + len(phrase)
                break
            utterance, offset = utterance + 1, 0
        else:
            return False
    return True


def orca_on(display, speech, bus):
    orca = Orca(display, speech)
    harness.wait_until(lambda: any("Screen reader on" in text for _, text in speech.utterances()),
                       "Orca to start", still_alive=orca.still_alive)
    # Orca 48 says it is on a few hundred milliseconds before it asks the registry for the
    # applications' events: a key pressed in between moves the focus and the page reports the move
    # to nobody, so Orca says only the key's name, and the first step waits in vain. The keys start
    # once Orca listens to focus changes.
    harness.wait_until(lambda: FOCUS_CHANGES.search(registered_events(bus)),
                       "Orca to listen to focus changes", still_alive=orca.still_alive)
    return orca


class OtherWindow:
    """A window of another application, which can take the keyboard from the app's."""

    def __init__(self, display):
        self.process = subprocess.Popen(
            ["xmessage", "-name", "qelvar-other-window", "-title", "Autre fenêtre", "Autre"],
            env={**os.environ, "DISPLAY": display.name}, start_new_session=True,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.window = harness.find_window(display, "Autre fenêtre", self)

    def still_alive(self):
        if self.process.poll() is not None:
            raise AssertionError("xmessage ended")

    def close(self):
        harness.stop_group(self.process)


def go_away_and_back(display, window, other, speech, orca, alive):
    """Gives the keyboard to `other`'s window, as Alt+Tab does, and once Orca has taken that in,
    back to the app's window."""
    harness.focus(display, other.window)
    harness.wait_until(lambda: not harness.focused(display, window),
                       "the window to lose the keyboard", still_alive=alive)
    harness.wait_until(lambda: quiet(speech, orca), "Orca to take in the other window",
                       SPEECH_PATIENCE, alive)
    harness.focus(display, window)


def act(display, window, step):
    for key in step.keys:
        harness.keys(display, key)
    if step.click:
        left, top, right, bottom = (keyboard_test.POWER_AREA if step.click == "power" else
                                    harness.wait_until(
                                        lambda: keyboard_test.focus_ring(display, window),
                                        "the focus ring to click in"))
        harness.click(display, window, (left + right) // 2, (top + bottom) // 2)


def spoken_utterances(speech):
    """What `speech` has heard so far, each utterance in its spoken form."""
    return [spoken_form(text) for _, text in speech.utterances()]


def transcript_lines(orca_log, utterances, marks, steps):
    """Everything Orca said, step by step: `marks` gives where in `utterances` each step began."""
    lines = [f"(Orca's log of the run: {orca_log})"]
    lines += [f"   {text}" for text in utterances[:marks[0] if marks else None]]
    ends = marks[1:] + [len(utterances)]
    for step, start, end in zip(steps, marks, ends):
        lines.append(f"-- {step.label}")
        lines += [f"   {text}" for text in utterances[start:end]]
    return lines


class SpeechSession:
    """One run of the app with Orca listening: what each of `steps` makes it say. Orca starts
    before the window opens, or, when `late`, once the page is up and nothing listens on the
    accessibility bus. The run leaves what was heard in `record`-speech.txt and Orca's own log
    in `record`-orca.log."""

    steps = STEPS
    late = False
    record = "screen-reader"

    @classmethod
    def setUpClass(cls):
        # GTK 3 leaves the accessibility tree out when this is set.
        os.environ.pop("NO_AT_BRIDGE", None)
        cls.marks, cls.failure, cls.console, cls.brailled = [], None, [], []
        with harness.Display() as display, harness.page_port(), accessibility_bus() as bus:
            speech = Speech()
            orca = server = app = other = None
            # Every run beside another process named orca: a user's own screen reader, say.
            another_orca = AnotherOrca()
            try:
                if not cls.late:
                    orca = orca_on(display, speech, bus)
                server = PageFiles(SOURCE_DIR, os.path.join(harness.PageServer.PAGES,
                                                            "withdrawn_node.js"))
                app = harness.App(APP, display)
                window = harness.find_window(display, "Qelvar", app)
                display.run("xdotool", "windowfocus", "--sync", str(window))
                if cls.late:
                    harness.wait_until(
                        lambda: keyboard_test.power_tone(display, window) == "disconnected",
                        "the page to show the big control", still_alive=app.still_alive)
                    shown = time.monotonic()
                    harness.wait_until(lambda: registered_events(bus) == NOBODY_LISTENS,
                                       "nobody to listen on the accessibility bus",
                                       still_alive=app.still_alive)
                    cls.quiet_after = time.monotonic() - shown
                    orca = orca_on(display, speech, bus)

                def alive():
                    app.still_alive()
                    orca.still_alive()
                if any(step.away for step in cls.steps):
                    other = OtherWindow(display)
                    harness.focus(display, window)
                printed = 0
                for step in cls.steps:
                    # The first step hears Orca from its start: one started over the window reads
                    # the focused control as it starts, before any key.
                    cls.marks.append(len(speech.utterances()) if cls.marks else 0)
                    log_at = orca.log_size()
                    if step.away:
                        go_away_and_back(display, window, other, speech, orca, alive)
                    act(display, window, step)
                    printed += len(step.console)
                    def heard():
                        return heard_in_order(cls.spoken(speech)[cls.marks[-1]:], step.heard)
                    try:
                        harness.wait_until(heard, f"Orca to say {step.heard}", SPEECH_PATIENCE,
                                           alive)
                        # A step that asks the engine for something goes on once the call has
                        # landed, whatever Orca said meanwhile: the next one must not act on a busy
                        # page.
                        if step.console:
                            harness.wait_until(lambda: len(app.stdout_lines()) >= printed,
                                               f"the engine lines {step.console}", still_alive=alive)
                            time.sleep(LANDING_S)
                        # And once Orca has finished speaking, as a listener waits: Orca 48 takes
                        # a navigation key pressed before it has caught up with the focus (its
                        # "Focus mode" still to come) for a browse-mode command of its own, and the
                        # page never gets it.
                        harness.wait_until(lambda: quiet(speech, orca), "Orca to finish speaking",
                                           SPEECH_PATIENCE, alive)
                        cls.brailled.append(orca.braille_lines(log_at))
                    except AssertionError as error:
                        cls.failure = f"{step.label}: {error}"
                        break
                app.still_alive()
                cls.report_passing(speech)
                harness.close_window(display, window)
                cls.exit_status = app.wait()
                cls.console = app.stdout_lines()
            finally:
                # Orca's own account of each event and what it made of it, for failure reports.
                cls.orca_log = (orca.keep_log(os.path.abspath(f"{cls.record}-orca.log"))
                                if orca else "Orca never started")
                cls.utterances = cls.spoken(speech)
                # What was heard, kept beside Orca's log whether the run passes or not.
                with open(f"{cls.record}-speech.txt", "w", encoding="utf-8") as record:
                    record.write(cls.transcript() + "\n")
                if app:
                    app.close()
                if server:
                    server.close()
                if orca:
                    orca.close()
                if other:
                    other.close()
                another_orca.close()
                speech.close()

    @classmethod
    def report_passing(cls, speech):
        spoken = cls.spoken(speech)
        ends = cls.marks[1:] + [len(spoken)]
        for step, start, end in zip(cls.steps, cls.marks, ends):
            if step.passing:
                heard = heard_in_order(spoken[start:end], step.passing)
                print(f"{step.label}: the busy reading {step.passing} was "
                      f"{'heard' if heard else 'gone before Orca reached it'}", file=sys.stderr)

    @staticmethod
    def spoken(speech):
        return spoken_utterances(speech)

    @classmethod
    def transcript(cls):
        """Everything Orca said, step by step, for failure reports and the run's record."""
        return "\n".join(transcript_lines(cls.orca_log, cls.utterances, cls.marks, cls.steps))

    def segments(self):
        """Per step, what was said from its keys until the next step's."""
        ends = self.marks[1:] + [len(self.utterances)]
        return [self.utterances[start:end] for start, end in zip(self.marks, ends)]

    def test_each_change_is_heard_when_it_happens(self):
        self.assertIsNone(self.failure, "\n" + self.transcript())
        self.assertEqual(len(self.marks), len(self.steps))

    def test_nothing_stale_is_heard(self):
        for step, said in zip(self.steps, self.segments()):
            with self.subTest(step.label):
                never_alone = [text for text in NEVER_ALONE
                               if not (text == "grayed." and step.away and GRAYED_ON_RETURN)]
                wrong = [text for text in said
                         if text in never_alone or any(spoken_form(phrase) in text
                                                       for phrase in step.never)]
                self.assertEqual(wrong, [], "\n" + self.transcript())

    def test_the_display_shows_the_focused_control(self):
        for step, lines in zip(self.steps, self.brailled):
            if step.brailled:
                with self.subTest(step.label):
                    self.assertTrue(lines and lines[-1].startswith(step.brailled),
                                    f"braille lines of the step: {lines}")

    def test_nothing_is_said_twice(self):
        for step, said in zip(self.steps, self.segments()):
            with self.subTest(step.label):
                twice = [phrase for phrase in step.once
                         if sum(spoken_form(phrase) in text for text in said) > 1]
                self.assertEqual(twice, [], "\n" + self.transcript())

    def test_console_and_exit(self):
        self.assertEqual(self.console, [line for step in self.steps for line in step.console])
        self.assertEqual(self.exit_status, 0)


class ScreenReaderSpeech(SpeechSession, unittest.TestCase):
    """Orca running before the window opens, keys only."""


class LateScreenReader(SpeechSession, unittest.TestCase):
    """Orca turned on over the open window, keys only."""

    steps, late, record = LATE_STEPS, True, "late-screen-reader"

    def test_the_window_stops_listening_soon(self):
        # The window registers for the page's events before each web process starts, and every
        # accessible application sends them while it stands: it must go once the page is up.
        self.assertLess(self.quiet_after, WITHDRAWN_WITHIN_S)


class LateScreenReaderMixed(SpeechSession, unittest.TestCase):
    """Orca turned on over the open window, keys and clicks mixed."""

    steps, late, record = LATE_MIXED_STEPS, True, "late-screen-reader-mixed"


def unittest_arguments():
    """For a suite that runs Orca, called with APP SOURCE_DIR [--unreadable REASON] [unittest
    arguments]: ends the run as a skip where the backend cannot hand its page to the accessibility
    tree, runs the script again in a session bus of its own (the accessibility bus, registry and
    screen reader of this run), and there returns the unittest arguments."""
    rest = sys.argv[3:]
    if rest[:1] == ["--unreadable"]:
        print(f"SKIP: {rest[1]}")
        sys.exit(SKIP_STATUS)
    if os.environ.get(PRIVATE_SESSION) != "1":
        os.execvpe("dbus-run-session", ["dbus-run-session", "--", sys.executable, *sys.argv],
                   {**os.environ, PRIVATE_SESSION: "1"})
    return [sys.argv[0], *rest]


if __name__ == "__main__":
    APP, SOURCE_DIR = sys.argv[1:3]
    unittest.main(argv=unittest_arguments(), verbosity=2)
