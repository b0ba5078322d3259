"""The app in the sessions people run it in, under Xvfb: a desktop session with its buses and
runtime folder, a shell without either (su, a container), a machine where WebKit's sandbox cannot
start, and a first window that hangs while the app is launched again.

Nothing is kept between runs: the home folder is as it was after runs (a missing one is not
made), and the runtime folder keeps nothing of a run. In a desktop session the app prints nothing
on standard error. Where bwrap cannot run, the app says so in one line and shows its page. A
second launch whose first window does not answer ends with one line and status 1 within seconds,
and opens no second window.

Usage: session_test.py APP (SOURCE_DIR | --release) [unittest arguments, e.g. a test class]"""

import contextlib
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
import harness  # noqa: E402
import keyboard_test  # noqa: E402
from containment_test import SessionBus  # noqa: E402

APP = SOURCE_DIR = None  # set from the command line
SANDBOX_LINE = "web view: WebKit's sandbox cannot start here"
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
                    private_before = self.private_runtime_folders()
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
                    self.assertEqual(self.private_runtime_folders(), private_before)

    @staticmethod
    def private_runtime_folders():
        return {name for name in os.listdir(tempfile.gettempdir())
                if name.startswith("qelvar-runtime-")}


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
                app = harness.App(app_path, display, {"DBUS_SESSION_BUS_ADDRESS": bus.address,
                                                      "XDG_RUNTIME_DIR": top})
                try:
                    self.assertEqual(close(display, shown(display, app), app), 0)
                    sandbox_lines = [line for line in app.stderr_lines()
                                     if line.startswith(SANDBOX_LINE)]
                    self.assertEqual(len(sandbox_lines), 1, app.stderr_lines())
                    self.assertIn("No permissions", sandbox_lines[0])
                finally:
                    app.close()


if __name__ == "__main__":
    APP, page, *rest = sys.argv[1:]
    SOURCE_DIR = None if page == "--release" else page
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
