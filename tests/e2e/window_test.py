#!/usr/bin/env python3
"""The built app in a real window under Xvfb, or GNOME Shell on Wayland (harness.py).

Usage: window_test.py APP SOURCE_DIR [unittest arguments, e.g. a test class]

WindowSession runs the app once on a test page that calls the five commands through
window.bridge and reports every answer with its timing; frames of another origin try the bridge
too, and the page then tries to take the window to another origin, which is refused. StartupWithoutDisplay checks the fatal exit. ProductPage drives the real page
under its dev server with the keyboard.
"""

import contextlib
import dataclasses
import json
import os
import re
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
import harness  # noqa: E402

APP = SOURCE_DIR = None  # set from the command line

CONNECT_MS, DISCONNECT_MS = 450, 200
CLOCK_SLACK_MS = 1  # the page's clock is coarsened
LATE_MS = 5000  # answers later than the wait plus this count as hung

CATALOGUE = json.loads(
    '[{"id":"nd-de-01","name":"Nuremberg Direct (POC)","location":"Nuremberg, Allemagne",'
    '"ip":"203.0.113.10","port":8443,"latency_ms":32,"is_recommended":true},'
    '{"id":"nd-jp-01","name":"Tokyo CN2 GIA","location":"Tokyo, Japon",'
    '"ip":"203.0.113.20","port":443,"latency_ms":28,"is_recommended":true},'
    '{"id":"nd-hk-01","name":"Hong Kong Latency Edge","location":"Hong Kong, SAR",'
    '"ip":"203.0.113.30","port":443,"latency_ms":18,"is_recommended":false},'
    '{"id":"nd-sg-01","name":"Singapour Diversit\u00e9","location":"Singapour",'
    '"ip":"203.0.113.40","port":443,"latency_ms":35,"is_recommended":false}]')
NODE = {node["id"]: node for node in CATALOGUE}
DISCONNECTED = json.loads(
    '{"is_connected":false,"active_server":null,"current_latency_ms":0,"quota_used_gb":42.8,'
    '"quota_total_gb":300.0,"routing_mode":"Dev Registries (GitHub, npm, PyPI)"}')


def connected(node_id):
    node = NODE[node_id]
    return {**DISCONNECTED, "is_connected": True, "active_server": node,
            "current_latency_ms": node["latency_ms"]}


def ok(value):
    return {"ok": True, "value": value}


def rejected(text):
    return {"ok": False, "value": text}


def invalid_args(command, detail):
    return rejected(f"invalid args `serverId` for command `{command}`: {detail}")


def missing_key(command):
    return invalid_args(command, f"command {command} missing required key serverId")


def wrong_type(command, found):
    return invalid_args(command, f"invalid type: {found}, expected a string")


def connecting(shown_id):
    return "[Qelvar Engine] Connecting to server node: " + shown_id


DISCONNECTING = "[Qelvar Engine] Disconnecting tunnel..."
DROPPED = "bridge: dropped a page call that lacked the request key"
# The calls dropped within a second of the last such line are told as one count.
DROPPED_MORE = re.compile(r"bridge: dropped (\d+) more page calls? that lacked the request key")


def dropped_calls(stderr_lines):
    """How many dropped calls standard error's lines tell of, and in how many lines."""
    told = [1 if line == DROPPED else int(more[1]) for line in stderr_lines
            if line == DROPPED or (more := DROPPED_MORE.fullmatch(line))]
    return sum(told), len(told)
CONNECT_UNKNOWN = "Serveur non trouvé"
PING_UNKNOWN = "Serveur introuvable"


def call(name, *args, raw=None, at=0, then=False):
    """A page call: JSON `args` if given (None is JSON null), or a raw byte body; started `at` ms
    into its scenario, or once all earlier calls of the scenario have answered."""
    page_call = {"name": name, "at": at, "then": then}
    if args:
        page_call["args"] = args[0]
    if raw is not None:
        page_call["bytes"] = raw
    return page_call


def ordered(value):
    """`value` with every object as a list of pairs, so that comparing it compares member order."""
    if isinstance(value, dict):
        return [(key, ordered(member)) for key, member in value.items()]
    if isinstance(value, list):
        return [ordered(item) for item in value]
    return value


@dataclasses.dataclass
class Case:
    label: str
    call: dict
    expected: dict
    console: list = dataclasses.field(default_factory=list)


# One call each, in this order, starting disconnected.
ANSWERS = [
    Case("catalogue", call("get_servers"), ok(CATALOGUE)),
    Case("catalogue ignores an array", call("get_servers", [1, 2]), ok(CATALOGUE)),
    Case("catalogue ignores a byte body", call("get_servers", raw=[0, 255]), ok(CATALOGUE)),
    Case("status", call("get_vpn_status"), ok(DISCONNECTED)),
    Case("status ignores null", call("get_vpn_status", None), ok(DISCONNECTED)),
    Case("disconnect while disconnected, byte body ignored", call("disconnect_vpn", raw=[1]),
         ok(DISCONNECTED), [DISCONNECTING]),
    *[Case(f"ping {node['id']}", call("ping_server", {"serverId": node["id"]}),
           ok(node["latency_ms"])) for node in CATALOGUE],
    Case("ping ignores other keys", call("ping_server", {"serverId": "nd-hk-01", "extra": 1}),
         ok(18)),
    *[Case(f"ping unknown id {server_id!r}", call("ping_server", {"serverId": server_id}),
           rejected(PING_UNKNOWN))
      # The lone surrogate reaches the native side as U+FFFD, not as unreadable JSON.
      for server_id in ["ND-HK-01", " nd-hk-01", "nd-hk-01 ", "", "nd-hk-01\ud800"]],
    Case("ping with a snake_case key", call("ping_server", {"server_id": "nd-hk-01"}),
         missing_key("ping_server")),
    Case("ping with a bare string", call("ping_server", "nd-hk-01"), missing_key("ping_server")),
    Case("ping with a number", call("ping_server", {"serverId": 5}),
         wrong_type("ping_server", "integer `5`")),
    Case("ping with null", call("ping_server", {"serverId": None}),
         wrong_type("ping_server", "null")),
    Case("ping with a byte body", call("ping_server", raw=[110, 100]),
         invalid_args("ping_server", "command ping_server expected a value for key serverId but "
                                     "the IPC call used a bytes payload")),
    Case("connect without arguments", call("connect_vpn"), missing_key("connect_vpn")),
    Case("connect with a boolean", call("connect_vpn", {"serverId": True}),
         wrong_type("connect_vpn", "boolean `true`")),
    Case("connect to an unknown node", call("connect_vpn", {"serverId": "nd-xx-99"}),
         rejected(CONNECT_UNKNOWN), [connecting("nd-xx-99")]),
    Case("connect shows control characters", call("connect_vpn", {"serverId": "nd\t\x01\x7fé"}),
         rejected(CONNECT_UNKNOWN), [connecting("nd\\t\\u0001\\u007fé")]),
    *[Case(f"unknown name {name!r}", call(name), rejected(f"Command {name} not found"))
      for name in ["GET_SERVERS", "get_servers ", "getServers", "get_server", "get_servers_2", ""]],
    Case("a shell facility", call("plugin:window|set_title", {"title": "Other"}),
         rejected("Command plugin:window|set_title not allowed by ACL")),
    Case("an unknown facility", call("plugin:nonesuch|run"),
         rejected("Command plugin:nonesuch|run not found")),
]


@dataclasses.dataclass
class Scenario:
    label: str
    calls: dict  # role: call
    console: list


# Overlapping calls, in this order, after ANSWERS.
SCENARIOS = [
    Scenario("reads during a connect", {
        "connect": call("connect_vpn", {"serverId": "nd-jp-01"}),
        "status at once": call("get_vpn_status"),
        "ping": call("ping_server", {"serverId": "nd-jp-01"}, at=100),
        "status later": call("get_vpn_status", at=200),
        "status after": call("get_vpn_status", then=True),
    }, [connecting("nd-jp-01")]),
    Scenario("switch while connected", {
        "connect": call("connect_vpn", {"serverId": "nd-hk-01"}),
    }, [connecting("nd-hk-01")]),
    Scenario("two connects", {
        "first": call("connect_vpn", {"serverId": "nd-jp-01"}),
        "second": call("connect_vpn", {"serverId": "nd-sg-01"}, at=100),
        "status after": call("get_vpn_status", then=True),
    }, [connecting("nd-jp-01"), connecting("nd-sg-01")]),
    Scenario("failures during a connect", {
        "connect": call("connect_vpn", {"serverId": "nd-de-01"}),
        "unknown connect": call("connect_vpn", {"serverId": "nd-zz-00"}, at=100),
        "unknown ping": call("ping_server", {"serverId": "nd-zz-00"}, at=100),
    }, [connecting("nd-de-01"), connecting("nd-zz-00")]),
    Scenario("disconnect", {
        "disconnect": call("disconnect_vpn"),
        "status after": call("get_vpn_status", then=True),
    }, [DISCONNECTING]),
    Scenario("disconnect soon after a connect", {
        "connect": call("connect_vpn", {"serverId": "nd-de-01"}),
        "disconnect": call("disconnect_vpn", at=100),
        "status after": call("get_vpn_status", then=True),
    }, [connecting("nd-de-01"), DISCONNECTING]),
]

# The window never shows a page of another origin (the bridge's refusal of such a page's calls,
# "Command {} not allowed by ACL", is covered by the bridge's unit tests).
OTHER_ORIGIN = "http://localhost:1420"
REFUSED_LEAVING = (f"web view: refused to leave the page for {OTHER_ORIGIN}/; the window stays on "
                   "http://127.0.0.1:1420")

PAGE_COLOUR = (30, 144, 255)  # runner.html's background


def painted_picture(display, window, app):
    """The window's picture once the page has painted in it, as its colour at the window's centre
    tells: until then the window may show its toolkit's background, or the desktop through it. If
    that never comes, the picture as it is, for test_page_fills_the_window to report."""
    def centre_painted():
        width, height, pixels = harness.screenshot(display, window)
        at = 3 * (height // 2 * width + width // 2)
        return pixels[at:at + 3] == bytes(PAGE_COLOUR)
    with contextlib.suppress(AssertionError):
        harness.wait_until(centre_painted, "the page to paint in the window",
                           still_alive=app.still_alive)
    return harness.screenshot(display, window)


def motif_allows(mask, bit):
    """Whether a _MOTIF_WM_HINTS functions or decorations mask grants `bit`: with the ALL bit
    set, the other bits list what is taken away."""
    return not mask & bit if mask & 1 else bool(mask & bit)


def desktop_entry_class():
    with open(f"{SOURCE_DIR}/native/qelvar-desktop.desktop.in") as entry:
        for line in entry:
            if line.startswith("StartupWMClass="):
                return line.strip().split("=", 1)[1]


class WindowSession(unittest.TestCase):
    """One run of the app: the test page's calls and their answers, the window as the display
    server sees it, frames and a page of another origin, and the close."""

    @classmethod
    def setUpClass(cls):
        plans = {
            "127.0.0.1": {
                "report": "main",
                "frames": ["/frame", OTHER_ORIGIN + "/frame"],
                "scenarios": [[case.call] for case in ANSWERS] +
                             [list(scenario.calls.values()) for scenario in SCENARIOS],
                "next": OTHER_ORIGIN + "/",
            },
            "localhost": {"report": "other origin", "scenarios": []},
        }
        with harness.Display() as display, harness.page_port():
            server = harness.PageServer(plans)
            app = harness.App(APP, display)
            try:
                cls.main = server.wait_report("main", app)
                window = harness.find_window(display, "Qelvar", app)
                cls.size = harness.window_size(display, window)
                # Under GNOME the view reaches under the title bar the window lays over its top.
                cls.title_bar = (display.facts(window)["frame"][3] - cls.size[1]
                                 if display.wayland else 0)
                cls.properties = harness.window_properties(display, window)
                cls.picture = painted_picture(display, window, app)
                server.proceed.set()  # the page now tries to move to the other origin
                harness.wait_until(lambda: REFUSED_LEAVING in app.stderr_lines(),
                                   "the refusal to leave the page", still_alive=app.still_alive)
                cls.frames = [server.wait_report(f"frame {host}", app)
                              for host in ("127.0.0.1:1420", "localhost:1420")]
                harness.close_window(display, window)
                cls.exit_status = app.wait()
                cls.requests = list(server.requests)
                cls.stdout, cls.stderr = app.stdout_lines(), app.stderr_lines()
            finally:
                app.close()
                server.close()

    def scenario(self, label):
        """The scenario's results by role."""
        index = next(i for i, scenario in enumerate(SCENARIOS) if scenario.label == label)
        return dict(zip(SCENARIOS[index].calls, self.main["scenarios"][len(ANSWERS) + index]))

    def assertAnswer(self, result, expected):
        self.assertEqual(ordered({"ok": result["ok"], "value": result["value"]}),
                         ordered(expected))

    def assertTook(self, result, wait_ms):
        took = result["settled"] - result["started"]
        self.assertGreaterEqual(took, wait_ms - CLOCK_SLACK_MS)
        self.assertLess(took, wait_ms + LATE_MS)

    def test_first_call_finds_state_and_router(self):
        self.assertAnswer(self.main["first"], ok(DISCONNECTED))

    def test_answers(self):
        for case, (result,) in zip(ANSWERS, self.main["scenarios"]):
            with self.subTest(case.label):
                self.assertAnswer(result, case.expected)

    def test_connect_waits_while_reads_answer_at_once(self):
        calls = self.scenario("reads during a connect")
        self.assertAnswer(calls["connect"], ok(connected("nd-jp-01")))
        self.assertTook(calls["connect"], CONNECT_MS)
        for role in ("status at once", "status later"):
            self.assertAnswer(calls[role], ok(DISCONNECTED))
        self.assertAnswer(calls["ping"], ok(28))
        for role in ("status at once", "status later", "ping"):
            self.assertLess(calls[role]["order"], calls["connect"]["order"], role)
        self.assertAnswer(calls["status after"], ok(connected("nd-jp-01")))

    def test_connect_while_connected_switches_nodes(self):
        calls = self.scenario("switch while connected")
        self.assertAnswer(calls["connect"], ok(connected("nd-hk-01")))
        self.assertTook(calls["connect"], CONNECT_MS)

    def test_each_connect_answers_its_own_update_and_the_last_one_stays(self):
        calls = self.scenario("two connects")
        self.assertAnswer(calls["first"], ok(connected("nd-jp-01")))
        self.assertAnswer(calls["second"], ok(connected("nd-sg-01")))
        self.assertLess(calls["first"]["order"], calls["second"]["order"])
        self.assertAnswer(calls["status after"], ok(connected("nd-sg-01")))

    def test_unknown_nodes_answer_without_waiting(self):
        calls = self.scenario("failures during a connect")
        self.assertAnswer(calls["unknown connect"], rejected(CONNECT_UNKNOWN))
        self.assertAnswer(calls["unknown ping"], rejected(PING_UNKNOWN))
        for role in ("unknown connect", "unknown ping"):
            self.assertLess(calls[role]["order"], calls["connect"]["order"], role)
        self.assertAnswer(calls["connect"], ok(connected("nd-de-01")))

    def test_disconnect_waits(self):
        calls = self.scenario("disconnect")
        self.assertAnswer(calls["disconnect"], ok(DISCONNECTED))
        self.assertTook(calls["disconnect"], DISCONNECT_MS)
        self.assertAnswer(calls["status after"], ok(DISCONNECTED))

    def test_disconnect_soon_after_connect_answers_first_and_connect_lands_last(self):
        calls = self.scenario("disconnect soon after a connect")
        self.assertAnswer(calls["disconnect"], ok(DISCONNECTED))
        self.assertAnswer(calls["connect"], ok(connected("nd-de-01")))
        self.assertLess(calls["disconnect"]["order"], calls["connect"]["order"])
        self.assertAnswer(calls["status after"], ok(connected("nd-de-01")))

    def test_console_has_one_line_per_connect_and_disconnect_and_nothing_else(self):
        expected = [line for item in ANSWERS + SCENARIOS for line in item.console]
        self.assertEqual(self.stdout, expected)

    def test_frames_cannot_reach_the_commands(self):
        for frame in self.frames:
            self.assertEqual(frame, {"bridge": "undefined", "answers": ["none"] * 3})
        self.assertEqual(dropped_calls(self.stderr)[0], 3 * len(self.frames))

    def test_the_window_does_not_go_to_another_origin(self):
        self.assertEqual(self.stderr.count(REFUSED_LEAVING), 1)
        self.assertNotIn(("localhost:1420", "/plan"), self.requests)

    def test_first_page_is_the_dev_address_itself(self):
        self.assertEqual(self.requests[0], ("127.0.0.1:1420", "/"))

    def test_window_is_fixed_460_by_660_and_titled(self):
        self.assertEqual(self.size, (460, 660))
        self.assertEqual(self.main["view"],
                         {"width": 460, "height": 660 + self.title_bar, "ratio": 1})
        # The page's attempt to set the title was refused.
        if harness.WAYLAND:
            self.assertEqual(self.properties["title"], "Qelvar")
            self.assertFalse(self.properties["resizable"])
            return
        self.assertEqual(self.properties["_NET_WM_NAME"], '"Qelvar"')
        self.assertEqual(self.properties["WM_NAME"], '"Qelvar"')
        for hint in ("minimum size: 460 by 660", "maximum size: 460 by 660"):
            self.assertIn(f"program specified {hint}", self.properties["size hints"])

    def test_window_keeps_the_standard_frame_and_controls(self):
        if harness.WAYLAND:  # the shell's own verdict; a window of fixed size cannot maximise
            for control in ("minimisable", "closable"):
                self.assertTrue(self.properties[control], control)
            return
        # Without the property, or without a field's flag, the window manager's defaults apply.
        hints = self.properties.get("_MOTIF_WM_HINTS", "0, 0, 0")
        flags, functions, decorations = (int(field, 16) for field in hints.split(",")[:3])
        if flags & 1:  # functions given
            for name, bit in (("minimise", 8), ("maximise", 16), ("close", 32)):
                self.assertTrue(motif_allows(functions, bit), name)
        if flags & 2:  # decorations given
            for name, bit in (("border", 2), ("title bar", 8)):
                self.assertTrue(motif_allows(decorations, bit), name)

    def test_window_class_matches_the_desktop_entry(self):
        if harness.WAYLAND:
            # The app id, and the shell's own match of the window to the installed entry (which
            # gives the window the entry's name and icon).
            self.assertEqual(self.properties["app id"], desktop_entry_class())
            self.assertEqual(self.properties["desktop entry"], "qelvar-desktop.desktop")
            return
        instance, _ = (part.strip('" ') for part in self.properties["WM_CLASS"].split(","))
        self.assertEqual(instance, desktop_entry_class())

    def test_page_fills_the_window(self):
        width, height, pixels = self.picture
        self.assertEqual((width, height), (460, 660))
        colours = {pixels[i:i + 3] for i in range(0, len(pixels), 3)}
        self.assertEqual(colours, {bytes(PAGE_COLOUR)})

    def test_closing_the_window_ends_with_status_zero(self):
        self.assertEqual(self.exit_status, 0)
        self.assertEqual([line for line in self.stderr if line.startswith("qelvar-desktop:")], [])


class StartupWithoutDisplay(unittest.TestCase):
    """Without a display the window cannot be made: one fatal report, status 101, nothing else."""

    def test_fatal_exit(self):
        unused = next(f":{n}" for n in range(900, 1000)
                      if not os.path.exists(f"/tmp/.X11-unix/X{n}"))
        # Each environment, and what the report must name: the display it tried.
        environments = {
            "no display at all": ({}, "neither DISPLAY nor WAYLAND_DISPLAY is set"),
            "a Wayland socket that is not there": ({"WAYLAND_DISPLAY": "qelvar-e2e-missing"},
                                                   '"qelvar-e2e-missing"'),
            "an X display that is not there": ({"DISPLAY": unused}, f'"{unused}"'),
        }
        message = "Erreur lors de l'exécution de l'application Qelvar: "
        for label, (environment, named) in environments.items():
            with self.subTest(label), harness.page_port():
                app = harness.App(APP, environment=environment)
                try:
                    self.assertEqual(app.wait(), 101)
                    reports = [line for line in app.stderr_lines() if message in line]
                    self.assertEqual(len(reports), 1, app.stderr_lines())
                    self.assertIn(named, reports[0].split(message, 1)[1])
                    self.assertEqual(app.stdout_lines(), [])
                finally:
                    app.close()


class BrokenContext(unittest.TestCase):
    """A context builder that fails: startup writes one line and ends with 101 before any window
    exists, so the router never runs."""

    def test_fatal_exit_before_any_window(self):
        with harness.Display() as display, harness.page_port():
            server = harness.PageServer({})
            app = harness.App(APP, display)
            try:
                self.assertEqual(app.wait(), 101)
                self.assertEqual(len(app.stderr_lines()), 1, app.stderr_lines())
                self.assertIn("failed during creation", app.stderr_lines()[0])
                self.assertEqual(app.stdout_lines(), [])
                self.assertEqual(server.requests, [])
                with self.assertRaises(subprocess.CalledProcessError):
                    display.run("xdotool", "search", "--name", "Qelvar")
            finally:
                app.close()
                server.close()


class ThrowingRouter(unittest.TestCase):
    """A command handler that throws std::bad_alloc on the main thread, inside the web view's
    callback: the call is rejected rather than left pending, standard error says what stopped, and
    the app goes on answering and closes as usual."""

    def test_the_call_is_rejected_and_the_app_goes_on(self):
        plan = {"report": "thrown",
                "scenarios": [[{"name": "throw_bad_alloc"}, {"name": "get_servers", "then": True},
                               {"name": "throw_bad_alloc", "then": True}]]}
        with harness.Display() as display, harness.page_port():
            server = harness.PageServer({"127.0.0.1": plan})
            app = harness.App(APP, display)
            try:
                report = server.wait_report("thrown", app)
                harness.close_window(display, harness.find_window(display, "Qelvar", app))
                self.assertEqual(app.wait(), 0)
                unanswered = rejected("the command ended without an answer")
                answers = [{"ok": r["ok"], "value": r["value"]} for r in report["scenarios"][0]]
                self.assertEqual(answers, [unanswered, rejected("Command get_servers not found"),
                                           unanswered])
                ours = [line for line in app.stderr_lines() if line.startswith("shell: ")]
                self.assertEqual(ours, [
                    "shell: a page call stopped on an unexpected error: std::bad_alloc"] * 2)
            finally:
                app.close()
                server.close()


class ProductPage(unittest.TestCase):
    """The real page from its dev server, driven with the keyboard as a user would: connect to
    the default node, disconnect, then pick Tokyo from the list."""

    # The first node's name in the list, drawn in light text on the page's dark ground once the
    # page has its list: then it has left its loading state, in which it ignores the controls.
    LIST_NAME = (67, 436, 260, 451)

    def press_until(self, display, window, app, keys, line):
        """Once the page is up, clicks an empty spot at the top left, so that Tab starts from the
        page's first control, types `keys` once, and waits until the console shows `line` once
        more. Once only: pressed again, the big control would undo what the first press did."""
        before = app.stdout_lines().count(line)
        try:
            harness.wait_until(lambda: ProductPage.list_drawn(display, window),
                               "the page's list", still_alive=app.still_alive)
            harness.click(display, window, 5, 5)
            harness.keys(display, *keys)
            harness.wait_until(lambda: app.stdout_lines().count(line) > before,
                               f"the console line {line!r}", still_alive=app.still_alive)
        except AssertionError as error:
            picture = harness.save_screenshot(display, window, "product-page-failure.png")
            raise AssertionError(f"{error}; the console so far: {app.stdout_lines()}; "
                                 f"the window: {picture}") from None

    @staticmethod
    def list_drawn(display, window):
        """Whether the page has drawn its list (LIST_NAME)."""
        width, _, rgb = harness.screenshot(display, window)
        left, top, right, bottom = ProductPage.LIST_NAME
        seen = [rgb[3 * (y * width + x):3 * (y * width + x) + 3]
                for y in range(top, bottom) for x in range(left, right)]
        light = sum(min(colour) > 200 for colour in seen)
        dark = sum(max(colour) < 80 for colour in seen)
        return light > 50 and dark > len(seen) // 2

    @staticmethod
    def shows_connected(display, window):
        """The page's power control turns green while it shows the tunnel connected."""
        width, _, rgb = harness.screenshot(display, window)
        for y in range(80, 190):
            for x in range(170, 290):
                r, g, b = rgb[3 * (y * width + x):3 * (y * width + x) + 3]
                if g > 180 and g > r + 80 and g > b + 40:
                    return True
        return False

    def test_connect_disconnect_and_pick_a_node(self):
        # Home first: the list keeps its focused entry between tries, so Down alone would wander.
        power, tokyo = ["Tab", "Return"], ["Tab", "Tab", "Home", "Down", "Return"]
        steps = [(power, connecting("nd-de-01"), True), (power, DISCONNECTING, False),
                 (tokyo, connecting("nd-jp-01"), True)]
        with harness.Display() as display, harness.page_port():
            server = harness.DevServer(SOURCE_DIR)
            app = harness.App(APP, display)
            try:
                window = harness.find_window(display, "Qelvar", app)
                for keys, line, connected in steps:
                    self.press_until(display, window, app, keys, line)
                    harness.wait_until(
                        lambda: self.shows_connected(display, window) == connected,
                        f"the page to show the tunnel {'connected' if connected else 'off'}",
                        still_alive=app.still_alive)
                harness.close_window(display, window)
                self.assertEqual(app.wait(), 0)
                self.assertEqual(app.stdout_lines(), [line for _, line, _ in steps])
            finally:
                app.close()
                server.close()


if __name__ == "__main__":
    APP, SOURCE_DIR = sys.argv[1:3]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
