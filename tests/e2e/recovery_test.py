#!/usr/bin/env python3
"""The window keeps its page up: without its dev server, and when the page's processes die.

Usage: recovery_test.py APP [unittest arguments, e.g. a test class]

WaitingForTheDevServer starts the app with nothing on the page address: the window shows the
shell's waiting page, then the page itself as soon as a server answers, with no input.
SilentDevServer does the same with a server that takes the connection and never answers.
WebProcessDeaths kills the page's web process while the tunnel is connected and while calls are
in flight: the page comes back by itself and finds the tunnel as the native side holds it.
KeepsDying kills it three times in a row: the window shows its error page instead of reloading
in a loop, whose "Réessayer" button has the focus and brings the page back with Enter.
StoppedWebProcess stops the page's web process (SIGSTOP) as a hung one: the window's title says
that the page does not answer, then the process is ended and the page comes back by itself.
NetworkProcessDeath kills WebKit's network process: the engine starts another, and the page goes
on without a reload.
"""

import contextlib
import os
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
import harness  # noqa: E402
from hardening_test import descendants  # noqa: E402
from window_test import DISCONNECTED, NODE, connected, connecting, ok  # noqa: E402

APP = None  # set from the command line

PAGE = {"/": "recovery.html"}
# The shell's own pages, told apart by their background (shell/src/recovery.cpp).
WAITING_PAGE_COLOUR = (0x17, 0x22, 0x3b)
CRASHED_PAGE_COLOUR = (0x3a, 0x18, 0x22)
TEST_PAGE_COLOUR = (30, 144, 255)  # recovery.html's
WAITING = "web view: http://127.0.0.1:1420/ does not answer"
RELOADING = "web view: the page's web process crashed; loading the page again"
GIVING_UP = "web view: the page's web process crashed too often"
SILENT = "web view: the page's web process does not answer; it is ended unless it answers within"
ENDING = "web view: the page has not answered for"
ENDED = "web view: the page's web process was ended by the application; loading the page again"
TITLE, SILENT_TITLE = "Qelvar", "Qelvar (ne répond pas)"
RETRY_S = 1  # the waiting page tries the address again each second
# How long the page may take to appear once its server answers: the next try, then a page load on
# a busy machine, perhaps under the sanitizers.
APPEAR_S = 20


def engine_processes(app, kind):
    """The app's WebKit processes of one kind ("Web" or "Network"), by their command names, which
    the kernel cuts at 15 bytes."""
    found = []
    for pid in descendants(app.process.pid):
        try:
            with open(f"/proc/{pid}/comm") as comm:
                name = comm.read().strip()
        except OSError:  # gone meanwhile
            continue
        if name == f"WebKit{kind}Process"[:15]:
            found.append(pid)
    return found


def kill_engine_process(app, kind):
    pids = harness.wait_until(lambda: engine_processes(app, kind), f"a {kind} process",
                              still_alive=app.still_alive)
    for pid in pids:
        os.kill(pid, signal.SIGKILL)
    return pids


def share_of(display, window, colour):
    """The fraction of the window's pixels that are exactly `colour`."""
    width, height, pixels = harness.screenshot(display, window)
    wanted = bytes(colour)
    return sum(pixels[i:i + 3] == wanted for i in range(0, len(pixels), 3)) / (width * height)


def wait_for_picture(display, window, app, colour, what):
    harness.wait_until(lambda: share_of(display, window, colour) > 0.5, what,
                       still_alive=app.still_alive)


def give_keyboard(display, window):
    harness.focus(display, window)
    return harness.focused(display, window)


def lines_with(lines, start):
    return [line for line in lines if line.startswith(start)]


def shell_lines(app):
    """What the shell itself wrote to standard error. GTK and WebKit may add warnings of their own
    about the machine (no session bus, say), which vary with the backend and are not the shell's."""
    return [line for line in app.stderr_lines()
            if line.startswith(("web view:", "bridge:", "qelvar-desktop:"))]


def title(display, window):
    """The window's title as the desktop shows it."""
    if display.wayland:
        return harness.window_properties(display, window)["title"]
    return display.run("xdotool", "getwindowname", str(window)).strip()


def running(pid):
    """Whether `pid` is a process that has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


class SilentServer:
    """Takes every connection on the page address and never answers; closing it drops them all."""

    def __init__(self):
        self.listener = socket.create_server((harness.PAGE_HOST, harness.PAGE_PORT))
        self.connections = []
        threading.Thread(target=self._take, daemon=True).start()

    def _take(self):
        with contextlib.suppress(OSError):
            while True:
                self.connections.append(self.listener.accept()[0])

    def close(self):
        with contextlib.suppress(OSError):  # wakes the accept waiting in its thread
            self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        for connection in self.connections:
            connection.close()


def reset(server, *names):
    """Forgets earlier reports of these names, so that the next wait is for a new load's."""
    for name in names:
        server.reports.pop(name, None)


class WaitingForTheDevServer(unittest.TestCase):
    """Nothing on the page address at start: the waiting page, steadily; then a server comes up
    and the page appears by itself, with full command access."""

    def test_page_appears_once_the_server_answers(self):
        with harness.Display() as display, harness.page_port():
            harness.expect_port_free()
            app = harness.App(APP, display)
            server = None
            try:
                window = harness.find_window(display, "Qelvar", app)
                wait_for_picture(display, window, app, WAITING_PAGE_COLOUR, "the waiting page")
                # Several tries later the waiting page is still up: a failed try does not blank
                # it, and the window says only once that it is waiting.
                for _ in range(3 * RETRY_S * 2):
                    time.sleep(0.5)
                    self.assertGreater(share_of(display, window, WAITING_PAGE_COLOUR), 0.5)
                self.assertEqual(len(lines_with(shell_lines(app), WAITING)), 1,
                                 app.stderr_lines())

                started = time.monotonic()
                server = harness.PageServer({"127.0.0.1": {"report": "page"}}, PAGE)
                report = harness.wait_until(lambda: server.reports.get("page"), "the page",
                                            timeout=APPEAR_S, still_alive=app.still_alive)
                took = time.monotonic() - started
                self.assertGreaterEqual(took, 0)
                self.assertLess(took, APPEAR_S)
                self.assertEqual(report["first"], ok(DISCONNECTED))
                self.assertEqual(server.requests[0], ("127.0.0.1:1420", "/"))
                wait_for_picture(display, window, app, TEST_PAGE_COLOUR, "the page's picture")
                self.assertEqual(shell_lines(app), lines_with(shell_lines(app), WAITING))
                self.assertEqual(app.stdout_lines(), [])
            finally:
                app.close()
                if server:
                    server.close()


class SilentDevServer(unittest.TestCase):
    """A server on the page address that takes the connection and never answers: the waiting page
    once the load has gone unanswered for a while, said once; then the page as soon as a server
    answers."""

    def test_waiting_page_then_the_page(self):
        with harness.Display() as display, harness.page_port():
            harness.expect_port_free()
            silent = SilentServer()
            app = harness.App(APP, display)
            server = None
            try:
                window = harness.find_window(display, "Qelvar", app)
                wait_for_picture(display, window, app, WAITING_PAGE_COLOUR, "the waiting page")
                self.assertEqual(lines_with(shell_lines(app), WAITING),
                                 [WAITING + " (no answer within 5 s); waiting for it"])
                self.assertTrue(silent.connections, "the window never asked the silent server")

                silent.close()
                server = harness.PageServer({"127.0.0.1": {"report": "page"}}, PAGE)
                report = harness.wait_until(lambda: server.reports.get("page"), "the page",
                                            still_alive=app.still_alive)
                self.assertEqual(report["first"], ok(DISCONNECTED))
                wait_for_picture(display, window, app, TEST_PAGE_COLOUR, "the page's picture")
                self.assertEqual(shell_lines(app), lines_with(shell_lines(app), WAITING))
                self.assertEqual(len(shell_lines(app)), 1)
            finally:
                app.close()
                silent.close()
                if server:
                    server.close()


class NoWebProcessCanStart(unittest.TestCase):
    """The runtime folder removed under the open window (a logout that keeps it), then the page's
    web process dies: no other can start in WebKit's sandbox, whose files go there, so the app ends
    with its own line and status 101, not on the engine's signal, and leaves nothing behind."""

    def test_the_app_ends_with_its_own_line(self):
        plans = {"127.0.0.1": {"report": "load", "calls": []}}
        with tempfile.TemporaryDirectory() as top, harness.Display() as display, \
                harness.page_port():
            runtime = os.path.join(top, "runtime")
            os.mkdir(runtime, 0o700)
            server = harness.PageServer(plans, PAGE)
            app = harness.App(APP, display, {"XDG_RUNTIME_DIR": runtime})
            try:
                server.wait_report("load", app)
                shutil.rmtree(runtime)
                kill_engine_process(app, "Web")
                self.assertEqual(app.wait(), 101, app.stderr_lines())
                ending = [line for line in app.stderr_lines() if "no other can start" in line]
                self.assertEqual(len(ending), 1, app.stderr_lines())
                self.assertIn("the runtime folder", ending[0])
                self.assertFalse(os.path.exists(runtime))
            finally:
                app.close()
                server.close()


class WebProcessDeaths(unittest.TestCase):
    """The page's web process killed twice: once with the tunnel connected and nothing in flight,
    once with calls in flight. Each time the page loads again by itself, its first status read
    finds the tunnel connected, and the app goes on answering."""

    def test_page_comes_back_with_the_tunnel_as_it_is(self):
        node = "nd-de-01"
        busy = {"report": "busy", "width": 40, "node": node}
        later_calls = [["get_servers", {}], ["ping_server", {"serverId": "nd-hk-01"}],
                       ["connect_vpn", {"serverId": "nd-jp-01"}], ["get_vpn_status", {}]]
        plans = {"127.0.0.1": {"report": "load", "calls": [["connect_vpn", {"serverId": node}]]}}
        with harness.Display() as display, harness.page_port():
            server = harness.PageServer(plans, PAGE)
            app = harness.App(APP, display)
            try:
                start = server.wait_report("load", app)
                self.assertEqual(start["first"], ok(DISCONNECTED))
                self.assertEqual(start["calls"], [ok(connected(node))])

                # Connected and idle.
                reset(server, "load")
                plans["127.0.0.1"] = {"report": "load", "busy": busy}
                kill_engine_process(app, "Web")
                self.assertEqual(server.wait_report("load", app)["first"], ok(connected(node)))

                # Calls without end: 40 always in flight when the process goes.
                self.assertEqual(server.wait_report("busy", app)["answered"], busy["width"])
                reset(server, "load")
                plans["127.0.0.1"] = {"report": "load", "calls": later_calls}
                engine_lines = len(app.stdout_lines())
                kill_engine_process(app, "Web")
                after = server.wait_report("load", app)
                # The first connect, then one from each of the busy page's connecting workers.
                self.assertGreaterEqual(engine_lines, 1 + busy["width"] // 2)
                self.assertEqual(after["first"], ok(connected(node)))
                servers, ping, switch, status = after["calls"]
                self.assertTrue(servers["ok"] and len(servers["value"]) == len(NODE))
                self.assertEqual(ping, ok(NODE["nd-hk-01"]["latency_ms"]))
                self.assertEqual(switch, ok(connected("nd-jp-01")))
                self.assertEqual(status, ok(connected("nd-jp-01")))

                self.assertEqual(shell_lines(app), [RELOADING] * 2)
                self.assertEqual(set(app.stdout_lines()),
                                 {connecting(node), connecting("nd-jp-01")})
                window = harness.find_window(display, "Qelvar", app)
                harness.close_window(display, window)
                self.assertEqual(app.wait(), 0)
            finally:
                app.close()
                server.close()


class KeepsDying(unittest.TestCase):
    """Three deaths in a row: two reloads, then the error page and no more loads until its
    "Réessayer" button, which brings the page back."""

    def test_error_page_then_retry(self):
        plans = {"127.0.0.1": {"report": "load"}}
        with harness.Display() as display, harness.page_port():
            server = harness.PageServer(plans, PAGE)
            app = harness.App(APP, display)
            try:
                server.wait_report("load", app)
                window = harness.find_window(display, "Qelvar", app)
                for _ in range(2):
                    reset(server, "load")
                    kill_engine_process(app, "Web")
                    server.wait_report("load", app)
                kill_engine_process(app, "Web")
                wait_for_picture(display, window, app, CRASHED_PAGE_COLOUR, "the error page")
                loads = server.requests.count(("127.0.0.1:1420", "/"))
                self.assertEqual(loads, 3)
                time.sleep(3)  # no reload comes by itself
                self.assertEqual(server.requests.count(("127.0.0.1:1420", "/")), loads)
                self.assertEqual(shell_lines(app)[:2], [RELOADING] * 2)
                self.assertEqual(len(lines_with(shell_lines(app), GIVING_UP)), 1)

                # The keyboard on the window, as the desktop gives it, and no click into the page:
                # the button, the page's one control, has the focus as the page appears.
                reset(server, "load")
                harness.wait_until(lambda: give_keyboard(display, window), "the keyboard on "
                                   "the window", still_alive=app.still_alive)
                harness.keys(display, "Return")
                self.assertEqual(server.wait_report("load", app)["first"], ok(DISCONNECTED))
                wait_for_picture(display, window, app, TEST_PAGE_COLOUR, "the page's picture")
            finally:
                app.close()
                server.close()


class StoppedWebProcess(unittest.TestCase):
    """The page's web process stopped, as a hung one is: nothing draws and nothing answers. The
    window's title says so, then the process is ended and the page loads again in a new one, and
    the title is the window's own again."""

    def test_title_says_so_then_the_page_comes_back(self):
        plans = {"127.0.0.1": {"report": "load"}}
        with harness.Display() as display, harness.page_port():
            server = harness.PageServer(plans, PAGE)
            app = harness.App(APP, display)
            stopped = []
            try:
                server.wait_report("load", app)
                window = harness.find_window(display, TITLE, app)
                reset(server, "load")
                stopped = harness.wait_until(lambda: engine_processes(app, "Web"),
                                             "a web process", still_alive=app.still_alive)
                for pid in stopped:
                    os.kill(pid, signal.SIGSTOP)
                harness.wait_until(lambda: title(display, window) == SILENT_TITLE,
                                   "the title saying that the page does not answer",
                                   still_alive=app.still_alive)
                self.assertEqual(len(lines_with(shell_lines(app), SILENT)), 1, app.stderr_lines())

                self.assertEqual(server.wait_report("load", app)["first"], ok(DISCONNECTED))
                harness.wait_until(lambda: title(display, window) == TITLE, "the window's title",
                                   still_alive=app.still_alive)
                harness.wait_until(lambda: not any(map(running, stopped)),
                                   "the stopped process's end", still_alive=app.still_alive)
                lines = shell_lines(app)
                self.assertEqual(len(lines), 3, lines)
                for line, start in zip(lines, (SILENT, ENDING, ENDED)):
                    self.assertTrue(line.startswith(start), lines)
                wait_for_picture(display, window, app, TEST_PAGE_COLOUR, "the page's picture")
            finally:
                for pid in stopped:
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(pid, signal.SIGCONT)
                app.close()
                server.close()


class NetworkProcessDeath(unittest.TestCase):
    """WebKit starts another network process by itself; the page keeps fetching and calling
    without being loaded again, and the shell says nothing."""

    def test_page_goes_on(self):
        plans = {"127.0.0.1": {"report": "load", "tick": True}}
        with harness.Display() as display, harness.page_port():
            server = harness.PageServer(plans, PAGE)
            app = harness.App(APP, display)
            try:
                server.wait_report("load", app)
                killed = kill_engine_process(app, "Network")
                ticks = server.requests.count(("127.0.0.1:1420", "/tick"))
                harness.wait_until(
                    lambda: server.requests.count(("127.0.0.1:1420", "/tick")) > ticks + 5,
                    "the page's fetches after the network process died",
                    still_alive=app.still_alive)
                self.assertNotEqual(engine_processes(app, "Network"), killed)
                self.assertEqual(server.requests.count(("127.0.0.1:1420", "/")), 1)
                self.assertEqual(shell_lines(app), [])
            finally:
                app.close()
                server.close()


if __name__ == "__main__":
    APP = sys.argv[1]
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)
