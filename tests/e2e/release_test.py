#!/usr/bin/env python3
"""The release configuration in a real window under Xvfb: the page compiled in and served on the
app's own scheme, with nothing on the development address.

Usage: release_test.py APP PROBE_APP [unittest arguments, e.g. a test class]

ReleaseWindow runs the release app itself with nothing listening on 127.0.0.1:1420 and drives its
page with the keyboard: it draws and connects, no process of the app holds a TCP or UDP socket, and
after its web process is killed the page comes back showing the tunnel still connected.

ReleaseProbe runs PROBE_APP, the same build whose asset table serves pages/release_probe.html as
index.html (the real index.html stays, as /page.html). From inside the release origin that page
calls the commands, fetches the table's files and the cases of pages/release_cases.json, tries
what the policy forbids and frames the page itself; then it follows a link to the development
address, with its findings in the address's query, and the window's refusal (one line on standard
error, naming the address) carries them to the test: the link's request never reaches that
address.
"""

import json
import os
import sys
import time
import unittest
import urllib.parse

sys.dont_write_bytecode = True  # keep the source tree clean
import harness  # noqa: E402
from hardening_test import descendants, inet_sockets  # noqa: E402
from containment_test import DragSource, Recorder  # noqa: E402
from recovery_test import RELOADING, kill_engine_process, shell_lines  # noqa: E402
import window_test  # noqa: E402  (its test classes stay out of this module's namespace)
from window_test import DISCONNECTED, DISCONNECTING, NODE, connecting, ok  # noqa: E402

APP = PROBE = None  # set from the command line

ORIGIN = "qelvar://app"
REFUSED = "web view: refused to leave the page for http://127.0.0.1:1420/?findings="
FRAME_REFUSED = "web view: refused a frame of qelvar://app/"
CSP = ("default-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
       "frame-ancestors 'none'")
TYPES = {".html": "text/html", ".js": "text/javascript", ".css": "text/css",
         ".svg": "image/svg+xml"}
with open(os.path.join(harness.PageServer.PAGES, "release_cases.json")) as cases:
    CASES = json.load(cases)


def type_of(path):
    """What a file of the table is served as, by its extension."""
    if path == "/":
        return TYPES[".html"]
    return next(kind for extension, kind in TYPES.items() if path.endswith(extension))


class ReleaseWindow(unittest.TestCase):
    """The shipped program, with no server anywhere: the page draws and works from the keyboard,
    and survives its web process."""

    def press_until(self, display, window, app, keys, line):
        window_test.ProductPage.press_until(self, display, window, app, keys, line)

    def wait_picture(self, display, window, app, connected):
        harness.wait_until(lambda: window_test.ProductPage.shows_connected(display, window) == connected,
                           f"the page to show the tunnel {'connected' if connected else 'off'}",
                           still_alive=app.still_alive)

    def test_page_draws_connects_and_survives_its_process(self):
        power = ["Tab", "Return"]
        with harness.Display() as display, harness.page_port():
            harness.expect_port_free()
            app = harness.App(APP, display)
            try:
                window = harness.find_window(display, "Qelvar", app)
                self.press_until(display, window, app, power, connecting("nd-de-01"))
                self.wait_picture(display, window, app, True)

                for pid in [app.process.pid, *descendants(app.process.pid)]:
                    with self.subTest(process=pid):
                        held, _ = inet_sockets(pid)
                        self.assertEqual(held, {"tcp": [], "tcp6": [], "udp": [], "udp6": []})

                kill_engine_process(app, "Web")
                harness.wait_until(lambda: RELOADING in shell_lines(app), "the reload line",
                                   still_alive=app.still_alive)
                self.wait_picture(display, window, app, True)
                self.press_until(display, window, app, power, DISCONNECTING)
                self.wait_picture(display, window, app, False)

                harness.close_window(display, window)
                self.assertEqual(app.wait(), 0)
                self.assertEqual(app.stdout_lines(), [connecting("nd-de-01"), DISCONNECTING])
                self.assertEqual(shell_lines(app), [RELOADING])
            finally:
                app.close()


class ReleaseFurniture(unittest.TestCase):
    """No browser furniture in what users install: a right-click shows no menu, and a file or an
    address dropped from another window changes nothing (the address hears no request); the page
    still works after both, and comes back true after its web process dies during a disconnect."""

    def test_right_click_and_drops_change_nothing(self):
        with harness.Display() as display, harness.page_port():
            harness.expect_port_free()
            app = harness.App(APP, display)
            try:
                window = harness.find_window(display, "Qelvar", app)
                ReleaseWindow.wait_picture(self, display, window, app, False)
                harness.click(display, window, 230, 600, button=3)
                # Nothing to wait for if all is well: give a menu the time it takes to appear.
                deadline = time.monotonic() + 3
                while time.monotonic() < deadline:
                    self.assertFalse(harness.menu_at(display, window, 230, 600), "a menu appeared on right-click")
                elsewhere = Recorder()
                try:
                    for kind, value in (("file", "file:///etc/hostname"),
                                        ("url", elsewhere.address + "/dropped")):
                        source = DragSource(display, kind, value)
                        try:
                            source.drop_on(display, window)
                        finally:
                            source.close()
                    # The drop's refusal comes before any request would be sent.
                    harness.wait_until(
                        lambda: any(elsewhere.address in line for line in shell_lines(app)),
                        "the dropped address's refusal", still_alive=app.still_alive)
                    self.assertEqual(elsewhere.paths, [])
                finally:
                    elsewhere.close()
                ReleaseWindow.press_until(self, display, window, app, ["Tab", "Return"],
                                          connecting("nd-de-01"))
                ReleaseWindow.wait_picture(self, display, window, app, True)
                self.assertEqual([line for line in shell_lines(app)
                                  if not line.startswith("web view: refused to leave the page")],
                                 [])

                # The page's web process dies while a disconnect runs: the page that comes back
                # shows the tunnel down once the disconnect lands, not the state it read first.
                ReleaseWindow.press_until(self, display, window, app, ["Tab", "Return"],
                                          DISCONNECTING)
                kill_engine_process(app, "Web")
                ReleaseWindow.wait_picture(self, display, window, app, False)
            finally:
                app.close()


class ReleaseProbe(unittest.TestCase):
    """The release origin from inside: commands, files, 404s, the policy; then another origin."""

    @classmethod
    def setUpClass(cls):
        with harness.Display() as display, harness.page_port():
            server = harness.PageServer({}, {"/": "release_foreign.html"})
            app = harness.App(PROBE, display)
            try:
                refused = harness.wait_until(
                    lambda: [line for line in app.stderr_lines() if line.startswith(REFUSED)],
                    "the refusal to leave the page", still_alive=app.still_alive)
                cls.refusals = refused
                address = refused[0].removeprefix(REFUSED).split("; the window stays on ")[0]
                cls.probe = json.loads(urllib.parse.unquote(address))
                cls.foreign = server.reports.get("release")
                cls.requests = list(server.requests)
                cls.stdout, cls.stderr = app.stdout_lines(), app.stderr_lines()
                cls.shell_lines = shell_lines(app)
                cls.frame_refusals = [line for line in cls.shell_lines
                                      if line.startswith(FRAME_REFUSED)]
            finally:
                app.close()
                server.close()

    def test_page_is_on_the_apps_own_secure_origin(self):
        self.assertEqual(self.probe["origin"], ORIGIN)
        self.assertEqual(self.probe["href"], ORIGIN + "/")
        self.assertTrue(self.probe["secure"])

    def test_commands_answer(self):
        self.assertEqual(self.probe["first"], ok(DISCONNECTED))
        servers, ping = self.probe["calls"]
        self.assertEqual([node["id"] for node in servers["value"]], list(NODE))
        self.assertEqual(ping, ok(NODE["nd-hk-01"]["latency_ms"]))

    def test_every_file_of_the_page_is_served_with_its_type_and_the_policy(self):
        files = self.probe["ownFiles"]
        self.assertEqual({os.path.splitext(path)[1] for path in files}, {".js", ".css", ".svg"})
        for path, answer in files.items():
            with self.subTest(path):
                self.assertEqual(answer["status"], 200)
                self.assertGreater(answer["bytes"], 0)
                self.assertEqual(answer["type"], type_of(path))
                self.assertEqual(answer["csp"], CSP)
                self.assertEqual(answer["nosniff"], "nosniff")
        self.assertEqual(self.probe["image"], "loaded")
        self.assertEqual(self.probe["ownStyle"], "rgb(1, 2, 3)")  # probe.css applied

    def test_fetch_cases(self):
        for path, status, label in CASES:
            with self.subTest(f"{path} ({label})"):
                answer = self.probe["fetches"][path]
                self.assertEqual(answer.get("status"), status, answer)
                self.assertEqual(answer["csp"], CSP)
                self.assertEqual(answer["nosniff"], "nosniff")
                if status == 200:
                    self.assertEqual(answer["type"], type_of(path.split("?")[0]))
                else:
                    self.assertEqual(answer["type"], "text/plain")

    def test_policy_forbids_eval_inline_code_and_everything_remote(self):
        self.assertEqual(self.probe["forbidden"], {
            "eval": "EvalError",
            "function": "EvalError",
            "timerString": "blocked",
            "inlineScript": "blocked",
            "styleAttribute": "rgb(0, 0, 0)",
            "styleElement": "rgba(0, 0, 0, 0)",
            "remoteFetch": "TypeError",
            "remoteImage": "refused",
            "remoteScript": "refused",
            "otherHostFetch": "TypeError",
        })
        self.assertEqual([path for _, path in self.requests if path.startswith("/leak/")], [])
        self.assertEqual(set(self.probe["violations"]),
                         {"script-src", "script-src-elem", "style-src-attr", "style-src-elem",
                          "connect-src", "img-src"})

    def test_the_window_does_not_go_to_another_origin(self):
        self.assertEqual(len(self.refusals), 1)
        self.assertIsNone(self.foreign)  # the development address's page never loaded
        self.assertEqual(self.requests, [])  # nor did the link's request reach it
        self.assertEqual(self.stdout, [])

    def test_the_page_cannot_frame_itself(self):
        # The engine does not apply frame-ancestors on the app's own scheme: the window refuses
        # every frame of it, so no copy of the page runs beside the page.
        self.assertEqual(self.probe["framed"], {"self": "about:blank", "page": "about:blank"})
        self.assertEqual(self.frame_refusals, [FRAME_REFUSED + "; the page is never framed",
                                               FRAME_REFUSED + "page.html; the page is never framed"])

    def test_nothing_else_from_the_shell_or_the_page_on_standard_error(self):
        self.assertEqual(self.shell_lines, self.frame_refusals + self.refusals)
        self.assertEqual([line for line in self.stderr if "CONSOLE" in line], [])


if __name__ == "__main__":
    APP, PROBE = sys.argv[1:3]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
