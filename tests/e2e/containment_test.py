"""The window as an application, not a browser, in a real window under Xvfb: the top frame never
leaves its page (scripts, links, forms, redirects, new windows; drops from another X client are
tried on the release build, by release_test.py's ReleaseFurniture), and no request for a way out
reaches the other address; reloads of the page still work, the interface's text is not selectable, the
page's permission requests are refused, the web process runs in WebKit's sandbox, a development
build's right-click shows the engine's menu (for the inspector), Ctrl+W and Ctrl+Q close the
window, and a second launch raises the first window and ends.

Usage: containment_test.py APP [unittest arguments, e.g. a test class]"""

import os
import subprocess
import sys
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import harness

APP = None  # set from the command line
HERE = os.path.dirname(os.path.abspath(__file__))
ORIGIN = "http://127.0.0.1:1420"
FOREIGN_HOST = "localhost:1420"  # another origin, served by the same test server, which records
FOREIGN = f"http://{FOREIGN_HOST}/escaped"  # every request with the host it was sent to

# Each way a page can try to take the top frame elsewhere: (label, how, where to, the address
# the refusal names). New windows are asked for by a click, as the engine wants.
ATTEMPTS = [
    ("script sets location", "assign", FOREIGN + "?script", FOREIGN + "?script"),
    ("link", "link", FOREIGN + "?link", FOREIGN + "?link"),
    ("form", "form", FOREIGN, FOREIGN + "?"),
    ("redirect", "assign", "/away", FOREIGN + "?redirected"),
    ("window.open", "open", FOREIGN + "?open", FOREIGN + "?open"),
    ("target=_blank", "blank", FOREIGN + "?blank", FOREIGN + "?blank"),
    ("about:blank", "assign", "about:blank", "about:blank"),
]
# Every address of another origin above serves a page that reports it was reached.
ESCAPED_PAGES = {address.removeprefix("http://localhost:1420"): "escaped.html"
                 for address in [named for *_, named in ATTEMPTS]
                 if address.startswith(FOREIGN)}


def refusals(app):
    """The lines that say a way out of the page was refused."""
    return [line for line in app.stderr_lines()
            if line.startswith(("web view: refused to leave", "web view: refused a new window"))]


def wait_refusal(app, address):
    """The one stderr line that names `address` as refused."""
    def named():
        return [line for line in refusals(app) if f" {address};" in line]
    return harness.wait_until(named, f"the refusal of {address}", still_alive=app.still_alive)


def process_table():
    """{pid: (parent pid, command name)} of every process."""
    table = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    text = stat.read()
            except OSError:
                continue
            name = text[text.index("(") + 1:text.rindex(")")]
            table[int(entry)] = (int(text[text.rindex(")") + 2:].split()[1]), name)
    return table


def ancestry(pid, table):
    """The names of `pid`'s ancestors, nearest first."""
    names = []
    while pid in table and table[pid][0] > 1:
        pid = table[pid][0]
        names.append(table.get(pid, (0, "?"))[1])
    return names


def ancestor_pids(pid, table):
    while pid in table and table[pid][0] > 1:
        pid = table[pid][0]
        yield pid


def web_processes(app):
    """The app's web processes (the kernel cuts their name to 15 characters), and the table."""
    table = process_table()
    return [pid for pid, (_, name) in table.items() if name.startswith("WebKitWebProces")
            and app.process.pid in ancestor_pids(pid, table)], table


def namespace(pid, kind):
    return os.readlink(f"/proc/{pid}/ns/{kind}")


class Recorder:
    """Another address, on a port of its own: keeps the path of every request that reaches it,
    and answers each with an empty page."""

    def __init__(self):
        recorder = self
        self.paths = []

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                recorder.paths.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *_):
                pass

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.address = f"http://127.0.0.1:{self._server.server_address[1]}"
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    def close(self):
        self._server.shutdown()
        self._server.server_close()


class DragSource:
    """The second client a drop comes from, on the system Python, which has GTK's bindings. In
    the screen's corner, clear of the app's window."""

    def __init__(self, display, kind, value):
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "drag_source.py"), kind, value],
            env={**os.environ, **display.environment()}, stdout=subprocess.PIPE, text=True,
            start_new_session=True)
        self.lines = []
        self.reader = threading.Thread(target=self._collect, daemon=True)
        self.reader.start()
        self.said("ready", "the drag source's window")
        self.window = harness.find_window(display, "drag source", self)
        harness.move_window(display, self.window, 0, 0)

    def still_alive(self):
        if self.process.poll() is not None:
            raise AssertionError(f"the drag source ended with status {self.process.returncode}")

    def _collect(self):
        for line in self.process.stdout:
            self.lines.append(line.strip())

    def said(self, word, what, moving=lambda: None):
        def heard():
            moving()
            return any(line.startswith(word) for line in self.lines)
        harness.wait_until(heard, what)

    def drop_on(self, display, window):
        """Presses on the source, moves over `window` in steps as a hand would, waits until the
        web view says it would take the drop, and lets go."""
        harness.pointer_to(display, self.window, 60, 60)
        harness.button(display, 1, True)
        for step in range(1, 16):
            harness.pointer_to(display, window, 15 * step, 20 * step)
            time.sleep(0.05)  # the motion a drag needs between its events, not a wait for a result
        wiggle = iter(range(10**6))
        # The pointer keeps moving a little, as a hand does, so that the target is asked again.
        self.said("accepted", "the web view accepting the drop", lambda: harness.pointer_to(
            display, window, 230 + next(wiggle) % 2, 320))
        harness.button(display, 1, False)

    def close(self):
        harness.stop_group(self.process)
        self.reader.join(harness.PATIENCE)
        self.process.stdout.close()


class ContainedSession(unittest.TestCase):
    """One run of the development build on a test page that tries every way out."""

    @classmethod
    def setUpClass(cls):
        plan = {"attempts": [{"label": label, "how": how, "to": to}
                             for label, how, to, _ in ATTEMPTS],
                "after": ["right-click", "keys"]}
        cls.reports = {}
        with harness.Display() as display, harness.page_port():
            server = harness.PageServer({"127.0.0.1": plan},
                                        {"/": "contained.html", **ESCAPED_PAGES},
                                        redirects={"/away": FOREIGN + "?redirected"})
            app = harness.App(APP, display)
            try:
                cls.start = server.wait_report("start", app)
                window = harness.find_window(display, "Qelvar", app)
                cls.sandbox = web_processes(app)
                for label, how, _, named in ATTEMPTS:
                    if how in ("open", "blank"):
                        server.wait_report(label + " armed", app)
                        harness.click(display, window, 230, 330)
                    wait_refusal(app, named)
                    server.go(label)
                    cls.reports[label] = server.wait_report(label, app)

                harness.click(display, window, 200, 300, button=3)
                cls.menu_shown = harness.wait_until(
                    lambda: harness.menu_at(display, window, 200, 300), "a context menu",
                    timeout=10)
                harness.keys(display, "Escape")
                server.go("right-click")
                server.wait_report("right-click", app)

                harness.keys(display, "ctrl+a")
                harness.click(display, window, 120, 55, times=2, delay_ms=80)
                server.go("keys")
                cls.reports["keys"] = server.wait_report("keys", app)

                server.go("reload")
                cls.reloaded = server.wait_report("reloaded", app)
                cls.escaped = server.reports.get("escaped")
                cls.foreign_requests = [path for host, path in server.requests
                                        if host == FOREIGN_HOST]
                harness.keys(display, "ctrl+w")
                cls.exit_status = app.wait()
                cls.refusals = refusals(app)
                cls.stdout, cls.stderr = app.stdout_lines(), app.stderr_lines()
            except AssertionError as failure:
                raise AssertionError(f"{failure}; the page's last requests: "
                                     f"{server.requests[-6:]}; the app's standard error:\n" +
                                     "\n".join(app.stderr_lines())) from None
            finally:
                app.close()
                server.close()

    def test_every_way_out_is_refused_and_the_page_keeps_its_state(self):
        for label in [attempt[0] for attempt in ATTEMPTS]:
            with self.subTest(label):
                report = self.reports[label]
                self.assertEqual(report["href"], ORIGIN + "/")
                self.assertEqual(report["mark"], self.start["mark"])
                self.assertIn('"is_connected":false', report["status"])
        self.assertIsNone(self.escaped, "a document of another origin was loaded")

    def test_no_request_reaches_the_other_address(self):
        # Refused before it is sent, not when its answer comes: the other origin hears nothing.
        self.assertEqual(self.foreign_requests, [])

    def test_each_refusal_is_one_line_naming_where_it_tried_to_go(self):
        for address in [named for *_, named in ATTEMPTS]:
            with self.subTest(address):
                self.assertEqual(len([line for line in self.refusals if f" {address};" in line]),
                                 1, self.refusals)
        self.assertEqual(len(self.refusals), len(self.refusals_named()), self.refusals)

    def refusals_named(self):
        """The refusals that name an address this session tried."""
        tried = [named for *_, named in ATTEMPTS]
        return [line for line in self.refusals if any(f" {address};" in line for address in tried)]

    def test_a_reload_of_the_page_itself_still_works(self):
        self.assertEqual(self.reloaded["href"], ORIGIN + "/")
        self.assertNotEqual(self.reloaded["mark"], self.start["mark"])
        self.assertIn('"is_connected":false', self.reloaded["status"])

    def test_interface_text_is_not_selectable(self):
        self.assertEqual(self.reports["keys"]["selection"], "")

    def test_permission_requests_are_refused(self):
        permissions = self.start["permissions"]
        self.assertEqual(permissions["geolocation"], "denied")
        self.assertEqual(permissions["notification"], "denied")
        # Xvfb has no camera or microphone, so the engine may answer before asking anyone.
        self.assertIn(permissions["media"],
                      ("NotAllowedError", "NotFoundError", "OverconstrainedError"))
        self.assertIn("web view: refused the page's request for WebKitGeolocationPermissionRequest",
                      self.stderr)

    def test_the_development_build_keeps_the_engine_menu(self):
        self.assertTrue(self.menu_shown)

    def test_the_web_process_runs_in_the_sandbox(self):
        processes, table = self.sandbox
        self.assertTrue(processes, "no web process found")
        for pid in processes:
            with self.subTest(pid=pid):
                self.assertIn("bwrap", ancestry(pid, table))

    def test_ctrl_w_closes_the_window_as_its_close_button_does(self):
        self.assertEqual(self.exit_status, 0)
        self.assertEqual(self.stdout, [])


class SandboxNamespaces(unittest.TestCase):
    """The web process's own namespaces, seen while the window shows its page."""

    def test_web_process_has_its_own_pid_and_network_namespaces(self):
        with harness.Display() as display, harness.page_port():
            server = harness.PageServer({}, {"/": "frame.html"})
            app = harness.App(APP, display)
            try:
                harness.find_window(display, "Qelvar", app)
                processes = harness.wait_until(lambda: web_processes(app)[0], "a web process",
                                               still_alive=app.still_alive)
                for pid in processes:
                    for kind in ("pid", "net"):
                        with self.subTest(pid=pid, namespace=kind):
                            self.assertNotEqual(namespace(pid, kind),
                                                namespace(app.process.pid, kind))
                self.assertEqual([line for line in app.stderr_lines() if "sandbox" in line], [])
            finally:
                app.close()
                server.close()


class SessionBus:
    """A private D-Bus session bus, as a desktop session has; the services it starts get
    `environment` over the test's own (a session's runtime folder, say)."""

    def __init__(self, environment=None):
        self.environment = {**os.environ, **(environment or {})}

    def __enter__(self):
        self.process = subprocess.Popen(["dbus-daemon", "--session", "--nofork",
                                         "--print-address=1"], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True,
                                        start_new_session=True, env=self.environment)
        self.address = self.process.stdout.readline().strip()
        return self

    def __exit__(self, *_):
        harness.stop_group(self.process)
        self.process.stdout.close()


class OneInstance(unittest.TestCase):
    """A second launch in the same session raises the first window and ends with status 0; the
    first keeps its tunnel and stays the one window. Ctrl+Q then closes it. Under Xvfb the app is
    started as from a terminal and covered by another window. Under GNOME on Wayland, where only
    a launch's activation token may give a window the focus, both launches go through the
    shell's launcher as a user's do, and the first window is covered, then minimised."""

    # How the first window is put away before each second launch.
    AWAY = [("covered", lambda display, window, cover: harness.focus(display, cover))]
    if harness.WAYLAND:
        AWAY.append(("minimised", lambda display, window, cover: display.minimise(window)))

    def test_second_launch(self):
        connect = {"name": "connect_vpn", "args": {"serverId": "nd-hk-01"}}
        plan = {"report": "main", "scenarios": [[connect]]}
        with SessionBus() as bus, harness.Display() as display, harness.page_port():
            session = {"DBUS_SESSION_BUS_ADDRESS": bus.address}
            launch = (lambda: display.launch(APP)) if harness.WAYLAND else (
                lambda: harness.App(APP, display, session))
            server = harness.PageServer({"127.0.0.1": plan})
            first = launch()
            try:
                main = server.wait_report("main", first)
                self.assertTrue(main["scenarios"][0][0]["ok"], main)
                window = harness.find_window(display, "Qelvar", first)
                cover = DragSource(display, "url", FOREIGN)  # any other window
                try:
                    for label, put_away in self.AWAY:
                        with self.subTest(label):
                            self.launch_again(display, window, launch, first,
                                              lambda: put_away(display, window, cover.window))
                finally:
                    cover.close()
                first.still_alive()
                self.assertEqual(harness.find_window(display, "Qelvar", first), window)
                self.assertEqual(first.stdout_lines(),
                                 ["[Qelvar Engine] Connecting to server node: nd-hk-01"])
                harness.keys(display, "ctrl+q")
                self.assertEqual(first.wait(), 0)
            finally:
                first.close()
                server.close()

    def launch_again(self, display, window, launch, first, put_away):
        put_away()
        harness.wait_until(lambda: not harness.focused(display, window),
                           "the first window to lose the focus")
        second = launch()
        try:
            if harness.WAYLAND:  # else the test would not try what a user's launch does
                self.assertTrue(second.token(), "the shell gave the launch no activation token")
            self.assertEqual(second.wait(), 0, second.stderr_lines())
            self.assertEqual(second.stdout_lines(), [])
        finally:
            second.close()
        try:
            harness.wait_until(lambda: harness.focused(display, window), "the first window raised",
                               timeout=10, still_alive=first.still_alive)
        except AssertionError as failure:
            facts = harness.window_properties(display, window) if harness.WAYLAND else ""
            raise AssertionError(f"{failure}; the window: {facts}; the first app's standard "
                                 "error:\n" + "\n".join(first.stderr_lines())) from None


if __name__ == "__main__":
    APP = sys.argv[1]
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)
