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
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.dont_write_bytecode = True  # keep the source tree clean
import harness  # noqa: E402
from window_test import DISCONNECTING, connecting  # noqa: E402

APP = SOURCE_DIR = None  # set from the command line
SKIP_STATUS = 77  # CTest's SKIP_RETURN_CODE for this test
BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
PRIVATE_SESSION = "QELVAR_E2E_PRIVATE_SESSION"  # set once the script runs in its own session
# How long a reading may take to be heard: Orca on a busy machine, behind the engine's waits.
SPEECH_PATIENCE = 30.0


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
    """Debian's screen reader with preferences of its own, speaking through `speech`."""

    def __init__(self, display, speech):
        self.home = tempfile.mkdtemp(prefix="qelvar-orca-")
        env = {**os.environ, "DISPLAY": display.name, "HOME": self.home,
               "SPEECHD_ADDRESS": speech.address,
               "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
               "XDG_DATA_HOME": os.path.join(self.home, "data"),
               "XDG_CACHE_HOME": os.path.join(self.home, "cache")}
        self.log = os.path.join(self.home, "debug.out")
        self.process = subprocess.Popen(
            ["orca", "--user-prefs", os.path.join(self.home, "prefs"), "--debug-file", self.log],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)

    def still_alive(self):
        if self.process.poll() is not None:
            raise AssertionError("orca ended: " + self.process.stderr.read().decode())

    def keep_log(self, path):
        """Keeps Orca's own account of the events it had and what it made of them."""
        with contextlib.suppress(OSError):
            shutil.copyfile(self.log, path)
        return path

    def close(self):
        harness.stop_group(self.process)
        self.process.stderr.close()
        shutil.rmtree(self.home, ignore_errors=True)


@contextlib.contextmanager
def accessibility_bus():
    """The AT-SPI bus, registered on this session bus as org.a11y.Bus, for the run. Its socket
    goes in a runtime folder of the run's own: by default it is one path for the whole user
    (~/.cache/at-spi/bus), which another run ending would take away."""
    runtime = tempfile.mkdtemp(prefix="qelvar-a11y-")
    launcher = subprocess.Popen([BUS_LAUNCHER, "--launch-immediately"], start_new_session=True,
                                env={**os.environ, "XDG_RUNTIME_DIR": runtime},
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        subprocess.run(["gdbus", "wait", "--session", "--timeout", str(int(harness.PATIENCE)),
                        "org.a11y.Bus"], check=True, timeout=harness.PATIENCE + 5)
        yield
    finally:
        harness.stop_group(launcher)
        launcher.stderr.close()
        shutil.rmtree(runtime, ignore_errors=True)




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


NOT_PROTECTED = "Vous n’êtes pas protégé"


def orca_version():
    found = re.search(r"(\d+)\.", subprocess.run(["orca", "--version"], capture_output=True,
                                                 text=True, check=True).stdout)
    return int(found.group(1))


# The words Orca says for a button's role: Orca 43 (Debian 12) says "push button", Orca 48
# (Debian 13) "button".
ORCA_VERSION = orca_version()
BUTTON = "push button" if ORCA_VERSION < 48 else "button"
# Orca 48 leaves out a description that reads much like its element's name, as the active node's
# "Connecté à …" does beside the node's name, which ends in "Actif". Orca 43 reads it.
READS_ECHOES = ORCA_VERSION < 48


def echo(*phrases):
    """The active node's description, heard where Orca reads a description that echoes the name."""
    return list(phrases) if READS_ECHOES else []


# Never said at any step: the web view itself, which has no name, so that Orca reads only its
# state; and a list option's "not selected", which would mean the selection does not follow the
# focus. Whole utterances.
NEVER_ALONE = ["grayed.", "not selected."]

STEPS = [
    Step("the window opens on the big control", [],
         [f"Se connecter {BUTTON}", NOT_PROTECTED, "Serveur choisi : Nuremberg Direct (POC)"],
         ["Connecté"]),
    Step("Enter on the big control connects", ["Return"],
         [f"Se déconnecter {BUTTON}", "Connecté à Nuremberg Direct (POC)",
          "Nuremberg, Allemagne 32 ms"],
         [NOT_PROTECTED, "Se connecter"], [connecting("nd-de-01")],
         [f"Connexion… {BUTTON}", "Connexion à Nuremberg Direct (POC)…"]),
    Step("Tab goes to the list, on the active node", ["Tab"],
         ["Nuremberg Direct (POC), Nuremberg, Allemagne, 32 ms, Recommandé, Actif",
          *echo("Connecté à Nuremberg Direct (POC)")],
         [NOT_PROTECTED]),
    Step("Down reads the next node, without the tunnel's news", ["Down"],
         ["Tokyo CN2 GIA, Tokyo, Japon, 28 ms, Recommandé"], ["Actif", "Connecté"]),
    Step("Down again", ["Down"], ["Hong Kong Latency Edge, Hong Kong, SAR, 18 ms"],
         ["Actif", "Connecté"]),
    Step("Enter on Hong Kong switches to it, on the node", ["Return"],
         ["Hong Kong Latency Edge, Hong Kong, SAR, 18 ms, Actif",
          *echo("Connecté à Hong Kong Latency Edge", "Hong Kong, SAR 18 ms")],
         ["Connecté à Nuremberg", NOT_PROTECTED], [connecting("nd-hk-01")],
         ["Connexion à Hong Kong Latency Edge…"]),
    Step("Shift+Tab reads the big control as it now is", ["shift+Tab"],
         [f"Se déconnecter {BUTTON}", "Connecté à Hong Kong Latency Edge",
          "Hong Kong, SAR 18 ms"],
         ["Se connecter", NOT_PROTECTED, "Nuremberg"]),
    Step("Enter on the big control disconnects", ["Return"],
         [f"Se connecter {BUTTON}", NOT_PROTECTED, "Serveur choisi : Hong Kong Latency Edge"],
         ["Connecté à", "Se déconnecter"], [DISCONNECTING], [f"Déconnexion… {BUTTON}"]),
    Step("Tab reads the node as it now is", ["Tab"],
         ["Hong Kong Latency Edge, Hong Kong, SAR, 18 ms"], ["Actif", "Connecté"]),
    Step("End goes to the last node", ["End"], ["Singapour Diversité, Singapour, 35 ms"],
         ["Actif", "Connecté"]),
    # The native side refuses an unknown node at once: there is no "Connexion…" to hear.
    Step("Enter on a withdrawn node fails, and the error is read on it", ["Return"],
         ["Singapour Diversité, Singapour, 35 ms", "Échec de la connexion",
          "Serveur non trouvé"],
         ["Connecté à", "Actif"], [connecting("nd-sg-01-withdrawn")]),
    Step("Tab goes round to the big control, which offers to try again", ["Tab"],
         [f"Réessayer {BUTTON}", "Échec de la connexion", "Serveur non trouvé"],
         ["Se connecter", "Connecté à"]),
    Step("Shift+Tab goes round to the list", ["shift+Tab"],
         ["Singapour Diversité, Singapour, 35 ms", "Échec de la connexion"], ["Connecté à"]),
    Step("Up leaves the failed node and its error behind", ["Up"],
         ["Hong Kong Latency Edge, Hong Kong, SAR, 18 ms"], ["Serveur non trouvé", "Échec"]),
]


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


class ScreenReaderSpeech(unittest.TestCase):
    """One run of the app with Orca listening, keys only: what each step makes it say."""

    @classmethod
    def setUpClass(cls):
        # GTK 3 leaves the accessibility tree out when this is set.
        os.environ.pop("NO_AT_BRIDGE", None)
        cls.marks, cls.failure, cls.console = [], None, []
        with harness.Display() as display, harness.page_port(), accessibility_bus():
            speech = Speech()
            orca = Orca(display, speech)
            server = app = None
            try:
                harness.wait_until(
                    lambda: any("Screen reader on" in text for _, text in speech.utterances()),
                    "Orca to start", still_alive=orca.still_alive)
                server = PageFiles(SOURCE_DIR, os.path.join(harness.PageServer.PAGES,
                                                            "withdrawn_node.js"))
                app = harness.App(APP, display)
                window = harness.find_window(display, "Qelvar", app)
                display.run("xdotool", "windowfocus", "--sync", str(window))

                def alive():
                    app.still_alive()
                    orca.still_alive()
                for step in STEPS:
                    cls.marks.append(len(speech.utterances()))
                    for key in step.keys:
                        harness.keys(display, key)
                    def heard():
                        return heard_in_order(cls.spoken(speech)[cls.marks[-1]:], step.heard)
                    try:
                        harness.wait_until(heard, f"Orca to say {step.heard}", SPEECH_PATIENCE,
                                           alive)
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
                cls.orca_log = orca.keep_log(os.path.abspath("screen-reader-orca.log"))
                cls.utterances = cls.spoken(speech)
                # What was heard, kept beside Orca's log whether the run passes or not.
                with open("screen-reader-speech.txt", "w", encoding="utf-8") as record:
                    record.write(cls.transcript() + "\n")
                if app:
                    app.close()
                if server:
                    server.close()
                orca.close()
                speech.close()

    @classmethod
    def report_passing(cls, speech):
        spoken = cls.spoken(speech)
        ends = cls.marks[1:] + [len(spoken)]
        for step, start, end in zip(STEPS, cls.marks, ends):
            if step.passing:
                heard = heard_in_order(spoken[start:end], step.passing)
                print(f"{step.label}: the busy reading {step.passing} was "
                      f"{'heard' if heard else 'gone before Orca reached it'}", file=sys.stderr)

    @staticmethod
    def spoken(speech):
        return [spoken_form(text) for _, text in speech.utterances()]

    @classmethod
    def transcript(cls):
        """Everything Orca said, step by step, for failure reports and the run's record."""
        lines = [f"(Orca's log of the run: {cls.orca_log})"]
        lines += [f"   {text}" for text in cls.utterances[:cls.marks[0] if cls.marks else None]]
        ends = cls.marks[1:] + [len(cls.utterances)]
        for step, start, end in zip(STEPS, cls.marks, ends):
            lines.append(f"-- {step.label}")
            lines += [f"   {text}" for text in cls.utterances[start:end]]
        return "\n".join(lines)

    def segments(self):
        """Per step, what was said from its keys until the next step's."""
        ends = self.marks[1:] + [len(self.utterances)]
        return [self.utterances[start:end] for start, end in zip(self.marks, ends)]

    def test_each_change_is_heard_when_it_happens(self):
        self.assertIsNone(self.failure, "\n" + self.transcript())
        self.assertEqual(len(self.marks), len(STEPS))

    def test_nothing_stale_is_heard(self):
        for step, said in zip(STEPS, self.segments()):
            with self.subTest(step.label):
                wrong = [text for text in said
                         if text in NEVER_ALONE or any(spoken_form(phrase) in text
                                                       for phrase in step.never)]
                self.assertEqual(wrong, [], "\n" + self.transcript())

    def test_console_and_exit(self):
        self.assertEqual(self.console, [line for step in STEPS for line in step.console])
        self.assertEqual(self.exit_status, 0)


if __name__ == "__main__":
    APP, SOURCE_DIR, *rest = sys.argv[1:]
    if rest[:1] == ["--unreadable"]:
        print(f"SKIP: {rest[1]}")
        sys.exit(SKIP_STATUS)
    if os.environ.get(PRIVATE_SESSION) != "1":
        # A session bus of its own: the accessibility bus, registry and screen reader of this run.
        os.execvpe("dbus-run-session", ["dbus-run-session", "--", sys.executable, *sys.argv],
                   {**os.environ, PRIVATE_SESSION: "1"})
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
