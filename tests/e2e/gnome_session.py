"""A headless GNOME Shell as the display of an end-to-end run: the Wayland session a Debian user
gets by default, without a screen. The app sees only WAYLAND_DISPLAY (no Xwayland, so it cannot
fall back to X); the test asks the shell itself for what it knows of the window and drives it
through the shell's virtual input devices, by way of a small extension of ours (gnome_shell/).

The shell runs with a session bus and a "system" bus of its own (it needs one; without logind on
it, it uses its own stand-in for the login manager) and with its own home, runtime and data
folders, so several sessions can run side by side and nothing of the machine's is touched."""

import ast
import contextlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import tempfile
import time

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
EXTENSION = "qelvar-e2e@qelvar.invalid"
MODE = "qelvar-e2e"
MONITOR = (1280, 800)
ENTRY = "qelvar-desktop.desktop"


def shell_major():
    version = subprocess.run(["gnome-shell", "--version"], capture_output=True, text=True,
                             check=True).stdout
    return int(re.search(r"(\d+)\.", version)[1])


def extension_source(major):
    """helpers.js wrapped as the extension this shell version loads: from 45 on, an ES module."""
    with open(os.path.join(HERE, "gnome_shell", "helpers.js")) as file:
        helpers = file.read()
    enable = """
        global.context.unsafe_mode = true;  // opens org.gnome.Shell.Eval and .Screenshot to us
        Main.messageTray.bannerBlocked = true;  // "logged in as a privileged user" covers windows
        global.qelvarTest = qelvarTestHelpers(Main, Clutter, Meta, Shell, GLib);
        const overviewAway = () => Main.overview.hide();  // the session opens on the overview
        if (Main.layoutManager._startingUp)
            Main.layoutManager.connect('startup-complete', overviewAway);
        else
            overviewAway();
        global.qelvarTest.started = true;"""
    if major >= 45:
        return f"""import Clutter from 'gi://Clutter';
import GLib from 'gi://GLib';
import Meta from 'gi://Meta';
import Shell from 'gi://Shell';
import * as Main from 'resource:///org/gnome/shell/ui/main.js';
import {{Extension}} from 'resource:///org/gnome/shell/extensions/extension.js';
{helpers}
export default class QelvarTest extends Extension {{
    enable() {{{enable}
    }}

    disable() {{}}
}}
"""
    return f"""const {{Clutter, GLib, Meta, Shell}} = imports.gi;
const Main = imports.ui.main;
{helpers}
function init() {{
    return {{
        enable() {{{enable}
        }},
        disable() {{}},
    }};
}}
"""


class EvalFailed(RuntimeError):
    pass


class GnomeShellDisplay:
    """The display of a run under `gnome-shell --headless --wayland`, with the same queries and
    actions the X display has (harness.py's window functions call these)."""

    wayland = True
    _title_bars = {}  # by toolkit: the same in every session of a run

    def __enter__(self):
        self.root = tempfile.mkdtemp(prefix="qelvar-gnome-")
        self.runtime = self._folder("runtime", 0o700)
        self.data = self._folder("data")
        self.applications = self._folder("data/applications")
        major = shell_major()
        extension = self._folder(f"data/gnome-shell/extensions/{EXTENSION}")
        with open(os.path.join(extension, "metadata.json"), "w") as file:
            json.dump({"uuid": EXTENSION, "name": "Qelvar end-to-end tests",
                       "description": "Window facts and input for the tests",
                       "shell-version": [str(major)]}, file)
        with open(os.path.join(extension, "extension.js"), "w") as file:
            file.write(extension_source(major))
        # The user's own session, with our extension on: a session mode may name extensions
        # that are on whatever the settings say.
        with open(os.path.join(self._folder("data/gnome-shell/modes"), MODE + ".json"), "w") as f:
            json.dump({"parentMode": "user", "enabledExtensions": [EXTENSION]}, f)
        self.log = tempfile.TemporaryFile()
        self.buses = [self._bus() for _ in range(2)]
        (system_bus, _), (session_bus, _) = self.buses
        self.name = f"qelvar-e2e-{random.randrange(10**9)}"
        self.session = {"WAYLAND_DISPLAY": self.name, "XDG_RUNTIME_DIR": self.runtime,
                        "DBUS_SESSION_BUS_ADDRESS": session_bus}
        keep = ("PATH", "LANG", "LC_ALL", "TERM")
        self.env = {**{k: v for k, v in os.environ.items() if k in keep}, **self.session,
                    "HOME": self._folder("home"), "DBUS_SYSTEM_BUS_ADDRESS": system_bus,
                    "XDG_CONFIG_HOME": self._folder("config"),
                    "XDG_CACHE_HOME": self._folder("cache"),
                    "XDG_DATA_HOME": self._folder("home-data"),
                    "XDG_DATA_DIRS": f"{self.data}:/usr/local/share:/usr/share",
                    "GSETTINGS_BACKEND": "memory"}
        width, height = MONITOR
        self.process = subprocess.Popen(
            ["gnome-shell", "--headless", "--wayland", "--no-x11", "--wayland-display", self.name,
             f"--virtual-monitor={width}x{height}", f"--mode={MODE}"],
            env=self.env, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
            start_new_session=True)
        try:
            harness.wait_until(self._ready, "GNOME Shell to start", still_alive=self._still_alive)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *_):
        harness.stop_group(self.process)
        for _, process in getattr(self, "buses", []):
            harness.stop_group(process)
            process.stdout.close()
        self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def _folder(self, path, mode=0o755):
        folder = os.path.join(self.root, path)
        os.makedirs(folder, mode=mode, exist_ok=True)
        return folder

    @staticmethod
    def _bus():
        process = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                   start_new_session=True)
        return process.stdout.readline().strip(), process

    def _ready(self):
        try:
            return self.call("ready") and self.eval("global.qelvarTest.started === true")
        except EvalFailed:
            return False

    def _still_alive(self):
        if self.process.poll() is not None:
            raise AssertionError(self.state())

    def state(self):
        self.log.seek(0)
        lines = self.log.read().decode(errors="replace").splitlines()
        return (f"gnome-shell on {self.name} exit status {self.process.poll()}, the end of its "
                f"log:\n" + "\n".join(lines[-30:]))

    def environment(self, app_path=None):
        """What a client of this session is started with. The app's desktop entry goes where the
        shell reads entries first, as an installed one would be there: the shell matches the
        window to it by the app id."""
        if app_path and not os.path.exists(os.path.join(self.applications, ENTRY)):
            self.install_entry(app_path, os.path.abspath(app_path))
        return dict(self.session)

    def _gdbus(self, *arguments):
        done = subprocess.run(["gdbus", "call", "--session", "--dest", "org.gnome.Shell",
                               *arguments], env=self.env, capture_output=True, text=True,
                              timeout=harness.PATIENCE)
        if done.returncode:
            raise EvalFailed(done.stderr.strip())
        return done.stdout.strip()

    def eval(self, script):
        """The value of `script` run in the shell, through JSON."""
        answer = self._gdbus("--object-path", "/org/gnome/Shell", "--method",
                             "org.gnome.Shell.Eval", script)
        match = re.fullmatch(r"\((true|false), (.*)\)", answer, re.S)
        text = ast.literal_eval(match[2])  # GVariant text quotes a string as Python does
        if match[1] != "true":
            raise EvalFailed(f"{script}: {text}")
        return json.loads(text) if text else None

    def call(self, name, *arguments):
        return self.eval(f"global.qelvarTest.{name}("
                         f"{', '.join(json.dumps(a) for a in arguments)})")

    def run(self, *command, binary=False):
        output = subprocess.run(command, env={**os.environ, **self.session}, check=True,
                                capture_output=True, timeout=harness.PATIENCE).stdout
        return output if binary else output.decode()

    # The desktop entry the shell knows the app by.

    def install_entry(self, path, exec_line):
        """The app's desktop entry (from its build folder) in the shell's data folder, run by
        `exec_line`; returns once the shell knows it."""
        with open(os.path.join(os.path.dirname(os.path.abspath(path)), "generated", ENTRY)) as file:
            entry = file.read()
        entry = re.sub(r"^Exec=.*$", f"Exec={exec_line}", entry, flags=re.M)
        with open(os.path.join(self.applications, ENTRY), "w") as file:
            file.write(entry)
        harness.wait_until(lambda: self.call("entryKnown", ENTRY), f"the shell to read {ENTRY}")

    def launch(self, app_path):
        """Starts the app from its desktop entry through the shell's launcher, as a user does;
        the launch is watched like harness.App's."""
        return Launched(self, app_path)

    # The window functions of harness.py.

    def find_window(self, title, app):
        window = self._one_window(title, app)
        self._title_bar(window)  # measured before anything clicks or looks at the window
        self._at_rest(window, app)
        return window

    def _at_rest(self, window, owner=None):
        """Waits until the window is on the screen as it stays there (helpers.js, atRest): a
        picture of its area, or a click in it, any sooner may reach the desktop below."""
        harness.wait_until(lambda: self.call("atRest", window), "the window to be shown at rest",
                           still_alive=owner.still_alive if owner else self._still_alive)

    def _one_window(self, title, owner):
        windows = harness.wait_until(lambda: self.call("windows", title),
                                     f"a window titled {title!r}", still_alive=owner.still_alive)
        if len(windows) != 1:
            raise AssertionError(f"expected one window titled {title!r}, found {windows}")
        return windows[0]

    def facts(self, window):
        return self.call("facts", window)

    def _title_bar(self, window):
        """The height of the title bar the toolkit draws over the window's content (GNOME has
        clients draw their own): measured on a window of the same toolkit with content of a
        known height, once per toolkit. The app's toolkit is the one its process has loaded."""
        pid = self.facts(window)["pid"]
        with open(f"/proc/{pid}/maps") as maps:
            toolkit = "4" if "libgtk-4.so" in maps.read() else "3"
        if toolkit not in self._title_bars:
            probe = subprocess.Popen(
                ["/usr/bin/python3", os.path.join(HERE, "gnome_shell", "known_window.py"),
                 toolkit, str(KNOWN_HEIGHT)], env={**os.environ, **self.session},
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
            try:
                class Probe:
                    @staticmethod
                    def still_alive():
                        if probe.poll() is not None:
                            raise AssertionError("known_window.py ended: " +
                                                 probe.stderr.read().decode())
                known = self._one_window("known height", Probe)
                height = harness.wait_until(
                    lambda: self.facts(known)["frame"][3] - KNOWN_HEIGHT, "the known window")
                self._title_bars[toolkit] = height
            finally:
                harness.stop_group(probe)
                probe.stdout.close()
                probe.stderr.close()
        return self._title_bars[toolkit]

    def content(self, window):
        """The window's content on the screen, below the title bar: x, y, width, height."""
        x, y, width, height = self.facts(window)["frame"]
        title_bar = self._title_bar(window)
        return x, y + title_bar, width, height - title_bar

    def window_size(self, window):
        return tuple(self.content(window)[2:])

    def window_properties(self, window):
        return self.facts(window)

    def screenshot_png(self, window):
        self._at_rest(window)
        x, y, width, height = self.content(window)
        path = os.path.join(self.root, f"screenshot-{random.randrange(10**9)}.png")
        self._gdbus("--object-path", "/org/gnome/Shell/Screenshot", "--method",
                    "org.gnome.Shell.Screenshot.ScreenshotArea", str(x), str(y), str(width),
                    str(height), "false", path)
        try:
            with open(path, "rb") as picture:
                return picture.read()
        finally:
            os.remove(path)

    def screenshot(self, window):
        image = subprocess.run(["convert", "png:-", "-depth", "8", "ppm:-"],
                               input=self.screenshot_png(window), capture_output=True,
                               check=True, timeout=harness.PATIENCE).stdout
        match = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", image)
        return int(match[1]), int(match[2]), image[match.end():]

    def pointer_to(self, window, x, y):
        left, top, _, _ = self.content(window)
        self.call("pointer", left + x, top + y)

    def button(self, number, pressed):
        self.call("button", number, pressed)

    def key(self, name, pressed):
        self.call("key", name, pressed)

    def focus(self, window):
        self.call("activate", window)

    def focused(self, window):
        return self.call("focused") == window

    def visible_windows(self):
        return set(self.call("visible"))

    def menu_at(self, window, x, y):
        left, top, _, _ = self.content(window)
        for other in self.visible_windows() - {window}:
            cx, cy, _, _ = self.facts(other)["frame"]
            if abs(cx - left - x) <= 3 and abs(cy - top - y) <= 3:
                return True
        return False

    def move_window(self, window, x, y):
        self.call("move", window, x, y)

    def minimise(self, window):
        self.call("minimise", window)

    def close_window(self, window):
        self.call("close", window)


KNOWN_HEIGHT = 100


# Each launch records its activation token, output and exit status in a folder of its own. GLib
# hands the token as XDG_ACTIVATION_TOKEN from 2.76 (Debian 13), before that only as
# DESKTOP_STARTUP_ID, which GTK on Wayland also takes as the token.
LAUNCHER = """#!/bin/sh
record=$1/launch-$$
mkdir "$record"
printf %s "${XDG_ACTIVATION_TOKEN:-$DESKTOP_STARTUP_ID}" > "$record/token.new"
mv "$record/token.new" "$record/token"
"$2" > "$record/out" 2> "$record/err"
echo $? > "$record/status.new" && mv "$record/status.new" "$record/status"
"""


class Launched:
    """One launch of the app through the shell, with harness.App's ways of watching it."""

    def __init__(self, display, app_path):
        self.display = display
        launcher = os.path.join(display.root, "launcher.sh")
        if not os.path.exists(launcher):
            with open(launcher, "w") as file:
                file.write(LAUNCHER)
            os.chmod(launcher, 0o755)
        display.install_entry(app_path,
                              f"{launcher} {display.root} {os.path.abspath(app_path)}")
        before = self._records()
        display.call("launch", ENTRY)
        self.record = harness.wait_until(lambda: self._records() - before and
                                         (self._records() - before).pop(),
                                         "the launched app", still_alive=display._still_alive)
        self.path = os.path.join(display.root, self.record)
        # The launcher makes the record's folder first and writes the token into it next.
        harness.wait_until(lambda: os.path.exists(os.path.join(self.path, "token")),
                           "the launch's token to be recorded", still_alive=display._still_alive)

    def _records(self):
        return {name for name in os.listdir(self.display.root) if name.startswith("launch-")}

    def _read(self, name):
        try:
            with open(os.path.join(self.path, name), "rb") as file:
                return file.read()
        except FileNotFoundError:
            return b""

    def token(self):
        return self._read("token").decode()

    def status(self):
        text = self._read("status")
        return int(text) if text else None

    def stdout_lines(self):
        return self._read("out").decode().splitlines()

    def stderr_lines(self):
        return self._read("err").decode(errors="replace").splitlines()

    def still_alive(self):
        if self.status() is not None:
            raise AssertionError(f"the app ended early with status {self.status()}; its standard "
                                 "error:\n" + "\n".join(self.stderr_lines()))

    def wait(self, timeout=harness.PATIENCE):
        return harness.wait_until(lambda: self.status() is not None, "the app to end",
                                  timeout=timeout) and self.status()

    def close(self):
        """Ends the launch's app, if it still runs, by its process id (the launcher's child)."""
        launcher = int(self.record.removeprefix("launch-"))
        with contextlib.suppress(FileNotFoundError, ProcessLookupError):
            with open(f"/proc/{launcher}/task/{launcher}/children") as children:
                for pid in children.read().split():
                    os.kill(int(pid), signal.SIGTERM)
        with contextlib.suppress(AssertionError):
            self.wait(10)
