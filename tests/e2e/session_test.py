"""The app in the sessions people run it in, under Xvfb: a desktop session with its buses and
runtime folder, a shell without either (su, a container), a machine where WebKit's sandbox cannot
start, a first window that hangs while the app is launched again, and sessions broken under it: a
session bus that never answers, a session bus whose folder is gone, a full /tmp.

Nothing is kept between runs: the home folder is as it was after runs (a missing one is not
made), and the runtime folder keeps nothing of a run, however it ends. In a desktop session the app
prints nothing on standard error. Where bwrap cannot run, the app says so in one line and shows its
page. A second launch whose first window does not answer ends with one line and status 1 within
seconds, and opens no second window. A session bus that cannot be used costs one line and a few
seconds, never the window; a signal ends the run cleanly from its first moment. Every change the
app makes to its environment comes before it starts a thread (a preloaded guard, SETENV_GUARD,
reports each one).

Usage: session_test.py APP (SOURCE_DIR | --release) SETENV_GUARD [unittest arguments, e.g. a test
class]"""

import contextlib
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
import harness  # noqa: E402
import keyboard_test  # noqa: E402
from containment_test import SessionBus  # noqa: E402

APP = SOURCE_DIR = GUARD = None  # set from the command line
SANDBOX_LINE = "web view: WebKit's sandbox cannot start here"
BUS_LINE = "session bus: "
GUARD_LINE = "setenv guard: "
# How long a later launch waits for the first window before it gives up, and a generous bound.
ANSWER_WITHIN_S, GIVES_UP_BY_S = 5, 20


@contextlib.contextmanager
def page_served():
    """The page where the build looks for it: its dev server, or nothing for a release."""
    with harness.page_port():
        server = harness.DevServer(SOURCE_DIR) if SOURCE_DIR else None
        try:
            yield
        finally:
            if server:
                server.close()


def launcher(folder, *commands, run=None):
    """A script in `folder` that runs the app (or `run`) after `commands`, for what the harness's
    environment cannot say (a variable unset, a mount)."""
    path = os.path.join(folder, "launch")
    with open(path, "w") as script:
        script.write("#!/bin/sh\n" + "".join(f"{command}\n" for command in commands) +
                     f"{run or 'exec ' + APP}\n")
    os.chmod(path, stat.S_IRWXU)
    return path


# The XDG folders left to their defaults in the home, as a user's session leaves them.
DEFAULT_FOLDERS = "unset XDG_CACHE_HOME XDG_CONFIG_HOME XDG_DATA_HOME"


def bare(home, runtime=None, bus=None):
    """The environment of a session with `home`, `runtime` as XDG_RUNTIME_DIR and `bus` as its
    session bus; None for a session without (an empty value counts as unset)."""
    return {"HOME": home, "XDG_RUNTIME_DIR": runtime or "", "DBUS_SESSION_BUS_ADDRESS": bus or ""}


def shown(display, app):
    """Opens nothing itself: waits for the app's window and its page, and returns the window."""
    window = harness.find_window(display, "Qelvar", app)
    harness.wait_until(lambda: keyboard_test.power_tone(display, window) == "disconnected",
                       "the page to show the big control", still_alive=app.still_alive)
    return window


def close(display, window, app):
    harness.focus(display, window)
    harness.keys(display, "ctrl+q")
    return app.wait()


def private_runtime_folders():
    """The private runtime folders in /tmp, which runs make where the session has none."""
    return {name for name in os.listdir(tempfile.gettempdir())
            if name.startswith("qelvar-runtime-")}


def guarded(environment):
    """`environment` with the setenv guard preloaded into the app."""
    return {**environment, "LD_PRELOAD": GUARD,
            "QELVAR_SETENV_GUARD_PROGRAM": os.path.realpath(APP)}


def own_lines(app, prefix=""):
    """The app's lines on standard error that start with `prefix`, without the guard's reports."""
    return [line for line in app.stderr_lines()
            if line.startswith(prefix) and not line.startswith(GUARD_LINE)]


def assert_set_alone(test, app):
    """Every change the app's own code made to its environment came while it had started no
    thread, and the guard reported some: it is in place."""
    reports = [line for line in app.stderr_lines() if line.startswith(GUARD_LINE)]
    test.assertTrue(reports, "the setenv guard reported nothing: it is not preloaded")
    late = [line for line in reports if not line.endswith(" beside 0 threads")]
    test.assertFalse(late, "changes to the environment while other threads ran:\n" +
                     "\n".join(late))


def end(app):
    """Closes the app, and what is left of its process group: an app that died may leave a
    process it started holding its output open (the engine's bwrap did)."""
    with contextlib.suppress(ProcessLookupError):
        os.killpg(app.process.pid, signal.SIGKILL)
    app.close()


def listing(folder):
    """Every path under `folder`, relative to it; None when it does not exist."""
    if not os.path.exists(folder):
        return None
    return sorted(os.path.relpath(os.path.join(top, name), folder)
                  for top, folders, files in os.walk(folder) for name in folders + files)


class NothingLeftBehind(unittest.TestCase):
    maxDiff = None
    """Two runs in each kind of session, each closed as a user closes it: the home folder is
    unchanged, the runtime folder keeps no sandbox folder of a run, and in a desktop session
    nothing is printed on standard error."""

    # (label, whether the session has a runtime folder and a session bus, whether a home exists)
    SESSIONS = [("desktop session", True, True), ("no runtime folder, no bus, no home", False, False)]

    def test_runs_leave_nothing(self):
        with harness.Display() as display, page_served():
            for label, desktop, has_home in self.SESSIONS:
                with self.subTest(label), tempfile.TemporaryDirectory() as top:
                    home, runtime = os.path.join(top, "home"), os.path.join(top, "runtime")
                    if has_home:
                        os.mkdir(home)
                    os.mkdir(runtime, 0o700)
                    private_before = private_runtime_folders()
                    with (SessionBus({"XDG_RUNTIME_DIR": runtime}) if desktop
                          else contextlib.nullcontext()) as bus:
                        for run in range(2):
                            environment = bare(home, runtime if desktop else None,
                                               bus.address if desktop else None)
                            app = harness.App(launcher(top, DEFAULT_FOLDERS), display,
                                              environment)
                            try:
                                self.assertEqual(close(display, shown(display, app), app), 0)
                                if desktop:
                                    self.assertEqual(app.stderr_lines(), [], f"run {run + 1}")
                            finally:
                                app.close()
                    self.assertEqual(listing(home), [] if has_home else None)
                    self.assertEqual([path for path in listing(runtime)
                                      if path.startswith(".flatpak/webkit-")], [])
                    self.assertEqual(private_runtime_folders(), private_before)

    def test_no_display_leaves_nothing(self):
        """Without a display the run ends with the fatal report, status 101, and removes the
        private runtime folder it made."""
        before = private_runtime_folders()
        app = harness.App(APP, None, {"XDG_RUNTIME_DIR": "", "DBUS_SESSION_BUS_ADDRESS": ""})
        try:
            self.assertEqual(app.wait(), 101)
        finally:
            app.close()
        self.assertEqual(private_runtime_folders(), before)


class SecondLaunchWhileHung(unittest.TestCase):
    """The first window stops answering (its process stopped); a second launch says so in one line
    and ends with status 1 after a few seconds, opening no window; the first, woken, goes on."""

    def test_second_launch_gives_up(self):
        with harness.Display() as display, page_served(), SessionBus() as bus, \
                tempfile.TemporaryDirectory() as runtime:
            environment = {"DBUS_SESSION_BUS_ADDRESS": bus.address, "XDG_RUNTIME_DIR": runtime}
            first = harness.App(APP, display, environment)
            try:
                window = shown(display, first)
                os.kill(first.process.pid, signal.SIGSTOP)
                try:
                    started = time.monotonic()
                    second = harness.App(APP, display, environment)
                    try:
                        status = second.wait(GIVES_UP_BY_S + 10)
                        took = time.monotonic() - started
                        self.assertEqual(status, 1)
                        self.assertGreaterEqual(took, ANSWER_WITHIN_S - 0.5)
                        self.assertLess(took, GIVES_UP_BY_S)
                        errors = second.stderr_lines()
                        self.assertEqual(len(errors), 1, errors)
                        self.assertIn("the window already open does not answer", errors[0])
                        self.assertIn("not opening a second one", errors[0])
                        self.assertEqual(second.stdout_lines(), [])
                    finally:
                        second.close()
                finally:
                    os.kill(first.process.pid, signal.SIGCONT)
                first.still_alive()
                self.assertEqual(harness.find_window(display, "Qelvar", first), window)
                self.assertEqual(close(display, window, first), 0)
            finally:
                first.close()


def can_bind_mount():
    """Whether this process may make a mount namespace of its own and bind mounts in it (root,
    outside a container that forbids it)."""
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("bwrap"):
        return False
    with tempfile.NamedTemporaryFile() as probe:
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "mount",
                               "--bind", probe.name, probe.name], capture_output=True).returncode == 0


@unittest.skipUnless(can_bind_mount(), "needs a mount namespace with bind mounts (root): bwrap "
                     "is replaced in one")
class SandboxUnavailable(unittest.TestCase):
    """bwrap cannot run, as where user namespaces are not allowed (a chroot, a container): the app
    says so in one line, shows its page without the sandbox and closes with status 0. Run in a
    mount namespace of its own whose bwrap fails as the real one does there."""

    def test_page_without_sandbox(self):
        with tempfile.TemporaryDirectory() as top, harness.Display() as display, page_served():
            failing = os.path.join(top, "bwrap")
            with open(failing, "w") as script:
                script.write("#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\n"
                             "exit 1\n")
            os.chmod(failing, stat.S_IRWXU)
            # The app in a mount namespace of its own, where the bind mount stays.
            app_path = launcher(top, run=f"exec unshare --mount --propagation private -- sh -c "
                                         f"'mount --bind {failing} {shutil.which('bwrap')} && "
                                         f"exec {APP}'")
            with SessionBus({"XDG_RUNTIME_DIR": top}) as bus:
                app = harness.App(app_path, display, guarded({
                    "DBUS_SESSION_BUS_ADDRESS": bus.address, "XDG_RUNTIME_DIR": top}))
                try:
                    self.assertEqual(close(display, shown(display, app), app), 0)
                    sandbox_lines = own_lines(app, SANDBOX_LINE)
                    self.assertEqual(len(sandbox_lines), 1, app.stderr_lines())
                    self.assertIn("No permissions", sandbox_lines[0])
                    assert_set_alone(self, app)
                finally:
                    app.close()


class SilentBus:
    """A session bus that takes every connection and never says a word, as a wedged one does."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "silent-bus")
        self.address = "unix:path=" + self.path
        self.connected = threading.Event()
        self._clients = []

    def __enter__(self):
        self._server = socket.socket(socket.AF_UNIX)
        self._server.bind(self.path)
        self._server.listen(16)
        threading.Thread(target=self._take, daemon=True).start()
        return self

    def _take(self):
        with contextlib.suppress(OSError):
            while True:
                self._clients.append(self._server.accept()[0])
                self.connected.set()

    def __exit__(self, *_):
        with contextlib.suppress(OSError):
            self._server.shutdown(socket.SHUT_RDWR)
        self._server.close()
        for client in self._clients:
            client.close()
        os.unlink(self.path)


@contextlib.contextmanager
def stopped_bus(folder):
    """A real session bus whose dbus-daemon is stopped: it still takes connections (the kernel
    queues them) and answers none."""
    with SessionBus({"XDG_RUNTIME_DIR": folder}) as bus:
        os.kill(bus.process.pid, signal.SIGSTOP)
        try:
            yield bus
        finally:
            os.kill(bus.process.pid, signal.SIGCONT)


class SilentSessionBus(unittest.TestCase):
    """A session bus that takes the connection and never answers: within a few seconds the app
    says so in one line and opens its window on its own, as without a bus. A signal that ends the
    run while it waits ends it cleanly: status 0, no private runtime folder left."""

    BUSES = [("a server that never answers", SilentBus), ("a stopped dbus-daemon", stopped_bus)]

    def test_window_without_the_bus(self):
        with harness.Display() as display, page_served(), \
                tempfile.TemporaryDirectory() as runtime:
            for label, silent in self.BUSES:
                with self.subTest(label), silent(runtime) as bus:
                    app = harness.App(APP, display, guarded({
                        "DBUS_SESSION_BUS_ADDRESS": bus.address, "XDG_RUNTIME_DIR": runtime}))
                    try:
                        self.assertEqual(close(display, shown(display, app), app), 0)
                        lines = own_lines(app, BUS_LINE)
                        self.assertEqual(len(lines), 1, app.stderr_lines())
                        self.assertIn(bus.address, lines[0])
                        self.assertIn("does not answer", lines[0])
                        assert_set_alone(self, app)
                    finally:
                        end(app)

    def test_signal_while_waiting(self):
        with harness.Display() as display, tempfile.TemporaryDirectory() as top:
            for name in ("SIGTERM", "SIGHUP", "SIGINT"):
                with self.subTest(name), SilentBus(top) as bus:
                    before = private_runtime_folders()
                    # Without a runtime folder: the run has made its private one as it waits.
                    app = harness.App(APP, display, guarded({
                        "DBUS_SESSION_BUS_ADDRESS": bus.address, "XDG_RUNTIME_DIR": ""}))
                    try:
                        harness.wait_until(bus.connected.is_set, "the app to reach the bus",
                                           still_alive=app.still_alive)
                        os.kill(app.process.pid, getattr(signal, name))
                        self.assertEqual(app.wait(), 0)
                        self.assertEqual(own_lines(app), [])
                        assert_set_alone(self, app)
                    finally:
                        end(app)
                    self.assertEqual(private_runtime_folders(), before)


class WhatTheSandboxNeeds(unittest.TestCase):
    """What WebKit's sandbox needs besides bwrap, missing: the session bus's folder, which it
    binds for its D-Bus proxy (gone after a logout while a terminal keeps the address), and room
    for its files in the runtime folder (a full /tmp without XDG_RUNTIME_DIR). The app opens its
    window with one line saying why, ends with status 0 when closed, never on a signal, and
    leaves no folder behind."""

    def test_bus_folder_gone(self):
        with harness.Display() as display, page_served(), tempfile.TemporaryDirectory() as top:
            runtime, gone = os.path.join(top, "runtime"), os.path.join(top, "gone")
            os.mkdir(runtime, 0o700)
            # (label, XDG_RUNTIME_DIR): the session's runtime folder is still there, or gone too.
            for label, session_runtime in (("bus folder gone", runtime),
                                           ("bus and runtime folder gone", gone)):
                with self.subTest(label):
                    before = private_runtime_folders()
                    address = f"unix:path={gone}/bus"
                    app = harness.App(APP, display, guarded({
                        "DBUS_SESSION_BUS_ADDRESS": address, "XDG_RUNTIME_DIR": session_runtime}))
                    try:
                        self.assertEqual(close(display, shown(display, app), app), 0)
                        lines = own_lines(app, BUS_LINE)
                        self.assertEqual(len(lines), 1, app.stderr_lines())
                        self.assertIn(address, lines[0])
                        # The page keeps its sandbox: only the bus is gone.
                        self.assertEqual(own_lines(app, SANDBOX_LINE), [])
                        assert_set_alone(self, app)
                    finally:
                        end(app)
                    self.assertFalse(os.path.exists(gone))
                    self.assertEqual(private_runtime_folders(), before)

    @unittest.skipUnless(can_bind_mount(), "needs a mount namespace of its own (root): /tmp is "
                         "replaced in one")
    def test_full_tmp(self):
        with tempfile.TemporaryDirectory() as top, harness.Display() as display, page_served():
            # In a mount namespace of its own whose /tmp is tiny and full; the listing of /tmp
            # after the run goes to standard error, since no file outside can be reached there.
            app_path = launcher(top, run=(
                "exec unshare --mount --propagation private -- sh -c '"
                "mount -t tmpfs -o size=64k none /tmp && "
                "{ head -c 1048576 /dev/zero > /tmp/fill; true; } 2>/dev/null && "
                f"{{ {APP}; status=$?; ls -A /tmp | sed \"s/^/left in tmp: /\" >&2; "
                "exit $status; }'"))
            app = harness.App(app_path, display, guarded({"XDG_RUNTIME_DIR": "",
                                                           "DBUS_SESSION_BUS_ADDRESS": ""}))
            try:
                self.assertEqual(close(display, shown(display, app), app), 0)
                sandbox_lines = own_lines(app, SANDBOX_LINE)
                self.assertEqual(len(sandbox_lines), 1, app.stderr_lines())
                self.assertIn("no room", sandbox_lines[0])
                left = [line.removeprefix("left in tmp: ")
                        for line in own_lines(app, "left in tmp: ")]
                self.assertIn("fill", left)  # the listing was made
                self.assertEqual([name for name in left if name.startswith("qelvar-runtime-")], [])
                assert_set_alone(self, app)
            finally:
                end(app)


class EnvironmentSetFirst(unittest.TestCase):
    """Every change the app makes to its environment comes before it starts any thread, since
    glibc's setenv is not safe beside another thread's getenv: the preloaded guard sees the app's
    own changes in a desktop session and in a shell without a bus or a runtime folder (the cases
    above run with it too)."""

    def test_set_before_threads(self):
        with harness.Display() as display, page_served(), \
                tempfile.TemporaryDirectory() as runtime:
            for label, desktop in (("desktop session", True), ("no runtime folder, no bus", False)):
                with self.subTest(label), (SessionBus({"XDG_RUNTIME_DIR": runtime}) if desktop
                                           else contextlib.nullcontext()) as bus:
                    app = harness.App(APP, display, guarded({
                        "DBUS_SESSION_BUS_ADDRESS": bus.address if desktop else "",
                        "XDG_RUNTIME_DIR": runtime if desktop else ""}))
                    try:
                        self.assertEqual(close(display, shown(display, app), app), 0)
                        assert_set_alone(self, app)
                    finally:
                        end(app)


if __name__ == "__main__":
    APP, page, GUARD, *rest = sys.argv[1:]
    SOURCE_DIR = None if page == "--release" else page
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
