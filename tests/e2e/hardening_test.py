#!/usr/bin/env python3
"""The app under hostile and heavy use, through the real bridge in a real window under Xvfb.

Usage: hardening_test.py APP [unittest arguments, e.g. a test class]

BadInput runs the app once on pages/hardening.html: a table of bad calls, each followed by a look
at the state, a probe for the request key, 10 000 calls at once, a frame of another origin, and
calls still in flight when the page navigates away. Load makes 100 000 calls with at most 1 000 in
flight (pages/load.html) and watches the UI process's memory. Both check that the UI process owns
no TCP or UDP socket, and that nothing the page sends can forge an engine line or bring the request
key into the output.

A page cannot send invalid UTF-8: its strings are UTF-16. What comes nearest is lone surrogates
(in names, ids and object keys) and byte bodies, which are never read as text.
"""

import dataclasses
import json
import os
import re
import sys
import threading
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
import harness  # noqa: E402
from window_test import (  # noqa: E402
    CATALOGUE, CLOCK_SLACK_MS, CONNECT_MS, CONNECT_UNKNOWN, DISCONNECT_MS, DISCONNECTED,
    DISCONNECTING, NODE, PING_UNKNOWN, connected, connecting, dropped_calls, invalid_args,
    missing_key, ok, ordered, rejected, wrong_type)

APP = None  # set from the command line

MIB = 1 << 20
DEEP = 100_000
ENGINE = "[Qelvar Engine] "
# Under load a wait may end late, never early.
LATE_MS = 10_000
# The longest a page's part may take; sanitizer builds on a busy machine take half of it.
PATIENCE = 150.0
# Anything as long as the request key: 128 bits in hex. The page's own inputs never make one.
KEY_LIKE = re.compile(rb"[0-9a-f]{32}")
# Texts that only the page sends; none of them may reach standard error.
PAGE_TEXTS = ["forged", "serverId", "nd-hk-01", "q" * 64, "n" * 64]
# The keyless posts the frame of another origin floods the channel with (pages/hostile_frame.html).
FLOOD = 20_000


# What the page builds from the plan (pages/hardening.html's recipes).

def repeat(text, times):
    return {"$repeat": [text, times]}


def join(*parts):
    return {"$join": list(parts)}


def nest(depth, kind):
    return {"$nest": [depth, kind]}


def byte_body(values):
    return {"$bytes": values}


NULL_PROTOTYPE = {"$nullPrototype": None}


def throws_on_json(thrown):
    return {"$throwsOnJson": thrown}


def throws_on_string(message):
    return {"$throwsOnString": message}


def call(name, *args, via=None, text=None):
    """A page call: `args` if given (None is JSON null); `via` takes it past the page-side
    script's care ("json text": `text` is sent as the arguments' JSON text as it stands; "raw
    name": the name is not made well-formed; "base64 text": `text` is sent as the byte body)."""
    page_call = {"name": name}
    if args:
        page_call["args"] = args[0]
    if via:
        page_call.update(via=via, text=text)
    return page_call


@dataclasses.dataclass
class StartsWith:
    """A rejection that opens with the bridge's words and goes on in the JSON reader's or the web
    engine's own; `ends` when its end is ours too."""
    opening: str
    ends: str = ""

    def matches(self, result):
        value = result.get("value")
        return (result.get("ok") is False and isinstance(value, str) and
                value.startswith(self.opening) and value.endswith(self.ends))


def matches(result, expected):
    if "threw" in result:
        return False
    if isinstance(expected, dict):
        return ordered({"ok": result["ok"], "value": result["value"]}) == ordered(expected)
    return expected.matches(result)


def unreadable_args(command):
    """The bridge's refusal of arguments the page could not write, or the native side not read,
    as JSON."""
    return StartsWith(f"invalid args for command `{command}`: ")


def not_found(name):
    return rejected(f"Command {name} not found")


@dataclasses.dataclass
class Case:
    label: str
    call: dict
    expected: object
    console: list = dataclasses.field(default_factory=list)


# The bridge takes messages of up to 4 MiB (arguments nested up to 128 deep): an id that fills
# one nearly is served, one far above is refused before it is read.
LARGEST_ID_LENGTH = 4 * MIB - 200
BIG_ID = "q" * LARGEST_ID_LENGTH  # no hex digit: the key check looks for runs of them
TOO_LARGE = StartsWith("call refused: its message is ", " bytes long, and the bridge takes at most "
                       f"{4 * MIB}")
MAX_NESTING = 128
HUGE_NAME = "n" * MIB
FORGED = "x\n[Qelvar Engine] Disconnecting tunnel..."
BYTES_USED = ("command {0} expected a value for key serverId but the IPC call used a bytes "
              "payload")
NON_OBJECTS = [["nd-hk-01"], "nd-hk-01", 5, None, True]

# One call each, in this order, starting disconnected.
CASES = [
    # Size.
    Case("connect to a 4 MiB id", call("connect_vpn", {"serverId": repeat("q", LARGEST_ID_LENGTH)}),
         rejected(CONNECT_UNKNOWN), [connecting(BIG_ID)]),
    Case("ping a 4 MiB id", call("ping_server", {"serverId": repeat("q", LARGEST_ID_LENGTH)}),
         rejected(PING_UNKNOWN)),
    Case("connect to a 16 MiB id", call("connect_vpn", {"serverId": repeat("q", 16 * MIB)}),
         TOO_LARGE),
    Case("a 10 MiB name", call(repeat("n", 10 * MIB)), TOO_LARGE),
    Case("a 1 MiB name", call(repeat("n", MIB)), not_found(HUGE_NAME)),
    Case("an empty name", call(""), not_found("")),

    # Depth: whether the page manages to write it or not, the call is refused, as JSON text too;
    # up to the bridge's limit it is read.
    Case("catalogue with arguments 100 000 arrays deep", call("get_servers", nest(DEEP, "array")),
         unreadable_args("get_servers")),
    Case("connect to an id 100 000 objects deep",
         call("connect_vpn", {"serverId": nest(DEEP, "object")}), unreadable_args("connect_vpn")),
    Case("ping with 100 000 arrays as JSON text",
         call("ping_server", via="json text", text=join(repeat("[", DEEP), repeat("]", DEEP))),
         rejected("invalid args for command `ping_server`: the arguments nest deeper than "
                  f"{MAX_NESTING} levels")),
    Case("connect to an id 100 000 arrays deep as JSON text",
         call("connect_vpn", via="json text",
              text=join('{"serverId":', repeat("[", DEEP), repeat("]", DEEP), "}")),
         unreadable_args("connect_vpn")),
    Case("status with 100 000 objects as JSON text",
         call("get_vpn_status", via="json text",
              text=join(repeat('{"a":', DEEP), "{}", repeat("}", DEEP))),
         unreadable_args("get_vpn_status")),
    Case(f"connect to an id {MAX_NESTING - 1} arrays deep as JSON text",
         call("connect_vpn", via="json text",
              text=join('{"serverId":', repeat("[", MAX_NESTING - 1),
                        repeat("]", MAX_NESTING - 1), "}")),
         wrong_type("connect_vpn", "sequence")),
    Case("catalogue with 100 000 unclosed arrays as JSON text",
         call("get_servers", via="json text", text=repeat("[", DEEP)),
         unreadable_args("get_servers")),

    # Lone surrogates reach the native side as U+FFFD, never as a shorter text.
    Case("a name ending in a lone surrogate", call("get_servers\ud800"),
         not_found("get_servers\ufffd")),
    Case("the same name as the page wrote it", call("get_servers\ud800", via="raw name"),
         not_found("get_servers\ufffd")),
    Case("a name starting with a lone surrogate, as written",
         call("\udc00get_vpn_status", via="raw name"), not_found("\ufffdget_vpn_status")),
    Case("connect's name and a lone surrogate, as written",
         call("connect_vpn\udbff", {"serverId": "nd-hk-01"}, via="raw name"),
         not_found("connect_vpn\ufffd")),
    Case("ping an id ending in a lone surrogate",
         call("ping_server", {"serverId": "nd-hk-01\ud800"}), rejected(PING_UNKNOWN)),
    Case("the same id in JSON text as written",
         call("ping_server", via="json text", text='{"serverId":"nd-hk-01\ud800"}'),
         rejected(PING_UNKNOWN)),
    Case("JSON text with a lone surrogate after its end",
         call("ping_server", via="json text", text='{"serverId":"nd-hk-01"}\ud800 and more'),
         unreadable_args("ping_server")),
    Case("connect to an id starting with a lone surrogate",
         call("connect_vpn", {"serverId": "\udfffnd-jp-01"}), rejected(CONNECT_UNKNOWN),
         [connecting("\ufffdnd-jp-01")]),
    Case("a lone surrogate in a key of ignored arguments", call("get_servers", {"\ud800": 1}),
         ok(CATALOGUE)),
    Case("a lone surrogate in an extra key",
         call("ping_server", {"serverId": "nd-sg-01", "\udc00": True}),
         ok(NODE["nd-sg-01"]["latency_ms"])),
    Case("an id that spells a surrogate's escape", call("connect_vpn", {"serverId": "\\ud800"}),
         rejected(CONNECT_UNKNOWN), [connecting("\\ud800")]),
    Case("an id with a backslash before a lone surrogate",
         call("connect_vpn", {"serverId": "\\\ud800"}), rejected(CONNECT_UNKNOWN),
         [connecting("\\\ufffd")]),

    # Byte bodies: never read as text.
    Case("connect with invalid UTF-8 bytes",
         call("connect_vpn", byte_body([0xff, 0xfe, 0xed, 0xa0, 0x80, 0xc0, 0x80])),
         invalid_args("connect_vpn", BYTES_USED.format("connect_vpn"))),
    Case("catalogue ignores invalid UTF-8 bytes",
         call("get_servers", byte_body([0xed, 0xbf, 0xbf])), ok(CATALOGUE)),
    Case("a byte body that is not base64",
         call("get_servers", byte_body([1, 2, 3]), via="base64 text", text="%%%%"),
         rejected("invalid args for command `get_servers`: the byte body is not valid base64")),

    # Arguments that are not an object: ignored, or the missing key.
    *[Case(f"{command} with {json.dumps(value)}", call(command, value), expected)
      for value in NON_OBJECTS
      for command, expected in (("ping_server", missing_key("ping_server")),
                                ("connect_vpn", missing_key("connect_vpn")),
                                ("get_servers", ok(CATALOGUE)),
                                ("get_vpn_status", ok(DISCONNECTED)))],

    # NULs and line breaks are part of the name, never its end.
    *[Case(f"name {name!r}", call(name, {"serverId": "nd-hk-01"}), not_found(name))
      for name in ["get_servers\0x", "get_vpn_status\0", "connect_vpn\0", "get_servers\n",
                   "\nget_vpn_status", "get_servers\r\n[Qelvar Engine] forged"]],

    # What the page cannot turn into a message is refused, not thrown.
    Case("a name with no text", call(NULL_PROTOTYPE), StartsWith("invalid args for command `")),
    Case("a name whose text throws", call(throws_on_string("no text")),
         StartsWith("invalid args for command `", ": no text")),
    Case("arguments that throw null", call("get_servers", throws_on_json(None)),
         rejected("invalid args for command `get_servers`: null")),
    Case("arguments that throw a string", call("ping_server", throws_on_json("no JSON")),
         rejected("invalid args for command `ping_server`: no JSON")),

    # An id cannot forge or split an engine line.
    Case("connect to an id with a forged line", call("connect_vpn", {"serverId": FORGED}),
         rejected(CONNECT_UNKNOWN), [connecting(FORGED.replace("\n", "\\n"))]),
    Case("connect to an id ending in NUL", call("connect_vpn", {"serverId": "nd-hk-01\0"}),
         rejected(CONNECT_UNKNOWN), [connecting("nd-hk-01\\u0000")]),
    Case("ping an id ending in NUL", call("ping_server", {"serverId": "nd-hk-01\0"}),
         rejected(PING_UNKNOWN)),

    # Large calls that are valid are served, waits included.
    Case("connect with 3 MiB of extra arguments",
         call("connect_vpn", {"serverId": "nd-hk-01", "padding": repeat("q", 3 * MIB)}),
         ok(connected("nd-hk-01")), [connecting("nd-hk-01")]),
    Case("disconnect with a 3 MiB string", call("disconnect_vpn", repeat("q", 3 * MIB)),
         ok(DISCONNECTED), [DISCONNECTING]),
]

WAITS = {"connect_vpn": CONNECT_MS, "disconnect_vpn": DISCONNECT_MS}

# Calls made while setters on Object.prototype watch every member a message has.
PROBE = [
    (call("get_vpn_status", {"x": 1}), ok(DISCONNECTED)),
    (call("ping_server", {"serverId": "nd-jp-01"}), ok(NODE["nd-jp-01"]["latency_ms"])),
    (call("get_servers", byte_body([1, 2])), ok(CATALOGUE)),
]

# 10 000 calls at once, a tenth of them each.
BURST_COUNT = 10_000
BURST = [
    (pattern, expected)
    for node_id in [*NODE, "nd-zz-00"]
    for pattern, expected in (
        (call("get_vpn_status"), ok(DISCONNECTED)),
        (call("ping_server", {"serverId": node_id}),
         ok(NODE[node_id]["latency_ms"]) if node_id in NODE else rejected(PING_UNKNOWN)))
]

OTHER_ORIGIN = "http://localhost:1420"
AFTER = "/after"
# Started just before the page goes: their answers are due to a page that is no longer there.
IN_FLIGHT_AT_NAVIGATION = [
    call("connect_vpn", {"serverId": "nd-jp-01"}),
    *[call("get_vpn_status"), call("ping_server", {"serverId": "nd-de-01"})] * 100,
]
AFTER_NAVIGATION = [
    (call("get_servers"), ok(CATALOGUE)),
    (call("ping_server", {"serverId": "nd-jp-01"}), ok(NODE["nd-jp-01"]["latency_ms"])),
    (call("disconnect_vpn"), ok(DISCONNECTED)),
    (call("get_vpn_status"), ok(DISCONNECTED)),
]


# The process as the kernel sees it.

def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def inet_sockets(pid):
    """The TCP and UDP sockets `pid` holds, as {table: [(local, remote, state)]} from its network
    namespace's tables, matched by the inodes of its descriptors; and how many unix sockets it
    holds, and how many of those listen."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            match = re.fullmatch(r"socket:\[(\d+)\]", os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:  # closed meanwhile
            continue
        if match:
            inodes.add(match[1])
    held = {}
    for table in ("tcp", "tcp6", "udp", "udp6"):
        with open(f"/proc/{pid}/net/{table}") as rows:
            next(rows)
            held[table] = [tuple(row.split()[1:4]) for row in rows if row.split()[9] in inodes]
    with open(f"/proc/{pid}/net/unix") as rows:
        next(rows)
        unix = [row.split() for row in rows if row.split()[6] in inodes]
    listening = [row for row in unix if int(row[3], 16) & 0x10000]  # __SO_ACCEPTCON
    return held, {"unix": len(unix), "unix listening": len(listening)}


def process_sockets(pid):
    """The UI process's sockets, and for the record those of the web engine's processes."""
    own = inet_sockets(pid)
    children = {}
    for child in descendants(pid):
        try:
            with open(f"/proc/{child}/comm") as comm:
                children[f"{child} {comm.read().strip()}"] = inet_sockets(child)
        except OSError:  # gone, or not ours to read
            continue
    return own, children


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"^VmRSS:\s*(\d+) kB", status.read(), re.M)[1])


def settled_rss_kib(pid, seconds=12.0):
    """The resident size of an idle process: the least over `seconds`. After a burst of calls the
    UI process holds its garbage for a while and lets it go about 10 s after it goes idle (5 to
    20 MB here, at 10.5 s every time we looked), so a single look can be off either way."""
    samples = []
    deadline = time.monotonic() + seconds
    while not samples or time.monotonic() < deadline:
        samples.append(rss_kib(pid))
        time.sleep(0.1)
    return min(samples)


def sanitized(pid):
    """Whether the app runs under a sanitizer, whose allocator keeps freed memory on purpose."""
    with open(f"/proc/{pid}/maps") as maps:
        return bool(re.search(r"lib[at]san\.so", maps.read()))


def short(value):
    """`value` for a failure message: long texts by their ends and length."""
    if isinstance(value, (str, bytes)) and len(value) > 200:
        return f"{value[:80]!r}...{value[-40:]!r} ({len(value)} long)"
    if isinstance(value, dict):
        return {key: short(member) for key, member in value.items()}
    if isinstance(value, list):
        return [short(item) for item in value]
    return value


class OutputChecks:
    """What holds for the output of every run: engine lines only, each whole, as many as the
    connects and disconnects; the request key nowhere."""

    def assertConsole(self, expected):
        lines = self.stdout.split(b"\n")
        self.assertEqual(lines[-1], b"", "standard output ends inside a line")
        lines = [line.decode() for line in lines[:-1]]
        for line in lines:
            self.assertTrue(line.startswith(ENGINE), short(line))
        self.assertEqual(len(lines), len(expected), short(lines))
        for index, (line, wanted) in enumerate(zip(lines, expected)):
            self.assertTrue(line == wanted,
                            f"line {index}: {short(line)} instead of {short(wanted)}")

    def assertNoKey(self):
        for name, output in (("standard output", self.stdout), ("standard error", self.stderr)):
            found = KEY_LIKE.search(output)
            self.assertIsNone(found, f"{name} holds {found and found[0]}")

    def assertNoSockets(self, sockets):
        (held, unix), _ = sockets
        self.assertEqual(held, {"tcp": [], "tcp6": [], "udp": [], "udp6": []})
        self.assertEqual(unix["unix listening"], 0)


class BadInput(unittest.TestCase, OutputChecks):
    """One run of the app on the hardening page; see the module's description."""

    @classmethod
    def setUpClass(cls):
        plan = {
            "cases": [case.call for case in CASES],
            "probe": [page_call for page_call, _ in PROBE],
            "burst": {"count": BURST_COUNT, "patterns": [pattern for pattern, _ in BURST]},
            "frame": OTHER_ORIGIN + "/hostile-frame",
            "navigate": {"inFlight": IN_FLIGHT_AT_NAVIGATION, "to": AFTER},
            "after": {"until": {"ms": 5000},
                      "calls": [page_call for page_call, _ in AFTER_NAVIGATION]},
        }
        pages = {"/": "hardening.html", AFTER: "hardening.html",
                 "/hostile-frame": "hostile_frame.html"}
        with harness.Display() as display, harness.page_port():
            server = harness.PageServer({"127.0.0.1": plan}, pages)
            app = harness.App(APP, display)
            launched = time.monotonic()
            try:
                started = time.monotonic()
                harness.wait_until(lambda: "bad input" in server.reports, "the bad input report",
                                   timeout=PATIENCE, still_alive=app.still_alive)
                cls.report = server.reports["bad input"]
                cls.table_s = time.monotonic() - started
                cls.frame = server.wait_report("hostile frame", app)
                cls.sockets = [process_sockets(app.process.pid)]
                server.proceed.set()  # the page now navigates with calls in flight
                cls.after = server.wait_report("after navigation", app)
                cls.sockets.append(process_sockets(app.process.pid))
                harness.close_window(display, harness.find_window(display, "Qelvar", app))
                cls.exit_status = app.wait()
                cls.run_s = time.monotonic() - launched
                cls.stdout, cls.stderr = app.output()
            finally:
                app.close()
                server.close()
        print(f"\nbad input: the page's part took {cls.table_s:.1f} s, the burst "
              f"{cls.report['burst']['ms']:.0f} ms; sockets of the web engine's processes: "
              f"{cls.sockets[0][1]}", file=sys.stderr)

    def assertAnswer(self, result, expected, label):
        self.assertNotIn("threw", result, f"{label}: invoke threw instead of rejecting")
        answer = {"ok": result["ok"], "value": result["value"]}
        self.assertTrue(matches(result, expected),
                        f"{label}: {short(answer)} instead of {short(expected)}")

    def test_the_first_call_finds_the_state(self):
        self.assertAnswer(self.report["first"], ok(DISCONNECTED), "first call")

    def test_each_bad_call_gets_its_answer_and_leaves_the_state_alone(self):
        status = DISCONNECTED
        for case, result in zip(CASES, self.report["cases"], strict=True):
            with self.subTest(case.label):
                self.assertAnswer(result, case.expected, case.label)
                name = case.call["name"]
                if result.get("ok") and name in WAITS:
                    status = result["value"]
                    self.assertGreaterEqual(result["ms"], WAITS[name] - CLOCK_SLACK_MS)
                    self.assertLess(result["ms"], WAITS[name] + LATE_MS)
                self.assertEqual(ordered(result["after"]["status"]), ordered(status))
                self.assertEqual(ordered(result["after"]["catalogue"]), ordered(CATALOGUE))

    def test_the_page_cannot_watch_a_message_being_written(self):
        probe = self.report["probe"]
        self.assertEqual(probe["seen"], [])
        for (page_call, expected), result in zip(PROBE, probe["answers"], strict=True):
            self.assertAnswer(result, expected, page_call["name"])

    def test_ten_thousand_calls_at_once_are_each_answered_once_and_right(self):
        burst = self.report["burst"]
        self.assertEqual(burst["settled"], BURST_COUNT)
        for (pattern, expected), answers in zip(BURST, burst["answers"], strict=True):
            with self.subTest(json.dumps(pattern)):
                got = [(ordered(json.loads(text)), count) for text, count in answers.items()]
                self.assertEqual(got, [(ordered(expected), BURST_COUNT // len(BURST))])
        self.assertEqual(ordered(self.report["afterBurst"]),
                         ordered({"status": DISCONNECTED, "catalogue": CATALOGUE}))

    def test_a_frame_of_another_origin_reaches_nothing(self):
        self.assertEqual(self.frame["bridge"], "undefined")
        self.assertEqual(self.frame["parent"], "SecurityError")
        self.assertEqual(set(self.frame["answers"]), {"none"})
        self.assertEqual(self.frame["flood"], {"posted": FLOOD, "answers": ["none"]})

    def test_dropped_calls_are_counted_in_at_most_a_line_a_second(self):
        count, lines = dropped_calls(self.stderr.decode(errors="replace").splitlines())
        self.assertEqual(count, len(self.frame["answers"]) + FLOOD)
        self.assertLessEqual(lines, self.run_s + 1)

    def test_answers_due_to_a_page_gone_do_no_harm(self):
        # The connect the last page started still lands; the new page's calls work.
        self.assertAnswer(self.after["landed"], ok(connected("nd-jp-01")), "landed")
        calls = self.after["calls"]
        for (page_call, expected), result in zip(AFTER_NAVIGATION, calls, strict=True):
            self.assertAnswer(result, expected, page_call["name"])
        self.assertEqual(self.exit_status, 0)

    def test_console_has_exactly_the_engine_lines(self):
        self.assertConsole([line for case in CASES for line in case.console] +
                           [connecting("nd-jp-01"), DISCONNECTING])

    def test_standard_error_repeats_nothing_the_page_sent(self):
        text = self.stderr.decode(errors="replace")
        for page_text in PAGE_TEXTS:
            self.assertNotIn(page_text, text)
        self.assertNotIn("AddressSanitizer", text)
        self.assertNotIn("runtime error:", text)

    def test_request_key_is_never_printed(self):
        self.assertNoKey()

    def test_ui_process_has_no_network_socket(self):
        for sockets in self.sockets:
            self.assertNoSockets(sockets)


class Load(unittest.TestCase, OutputChecks):
    """100 000 calls or more, at most 1 000 in flight; the UI process's memory after the first
    10 000 or so and at the end."""

    TOTAL, MARK, IN_FLIGHT = 100_000, 10_000, 1_000
    RSS_GROWTH_KIB = 5 * 1024
    READS = [call("get_vpn_status"), call("get_servers"), call("get_vpn_status"),
             *[call("ping_server", {"serverId": node_id}) for node_id in [*NODE, "nd-zz-00"]]]
    # Two connects, the second a switch, then a disconnect.
    TUNNEL = [page_call for first, second in zip(*[iter(NODE)] * 2)
              for page_call in (call("connect_vpn", {"serverId": first}),
                                call("connect_vpn", {"serverId": second}), call("disconnect_vpn"))]
    # How many of the tunnel's calls go among the first 10 000 and among the rest: the first
    # connect, then the other turns and the first again, so that the run ends connected, unlike
    # the state it starts in. The reads go on until the tunnel's last answer, so these counts hold
    # however fast the machine answers the reads.
    TUNNEL_CALLS = (1, len(TUNNEL))

    @classmethod
    def setUpClass(cls):
        plan = {"total": cls.TOTAL, "mark": cls.MARK, "inFlight": cls.IN_FLIGHT,
                "reads": cls.READS, "tunnel": cls.TUNNEL, "tunnelCalls": cls.TUNNEL_CALLS}
        with harness.Display() as display, harness.page_port():
            server = harness.PageServer({"127.0.0.1": plan}, {"/": "load.html"})
            app = harness.App(APP, display)
            samples, sampling = [], threading.Event()
            try:
                cls.mark = server.wait_report("mark", app)
                pid = app.process.pid
                cls.sanitized = sanitized(pid)
                settle = 0 if cls.sanitized else 12.0  # no memory check there, so no wait
                cls.rss_at_mark = settled_rss_kib(pid, settle)
                cls.sockets = [process_sockets(pid)]

                def sample():
                    while not sampling.wait(0.25):
                        samples.append(rss_kib(pid))
                sampler = threading.Thread(target=sample, daemon=True)
                sampler.start()
                server.proceed.set()
                harness.wait_until(lambda: "load" in server.reports, "the load report",
                                   timeout=PATIENCE, still_alive=app.still_alive)
                cls.load = server.reports["load"]
                cls.rss_at_end = (rss_kib(pid) if cls.sanitized else
                                  cls.rss_back_under(pid, cls.rss_at_mark + cls.RSS_GROWTH_KIB))
                sampling.set()
                sampler.join()
                cls.sockets.append(process_sockets(pid))
                harness.close_window(display, harness.find_window(display, "Qelvar", app))
                cls.exit_status = app.wait()
                cls.stdout, cls.stderr = app.output()
            finally:
                sampling.set()
                app.close()
                server.close()
        rate = cls.load["calls"] / cls.load["ms"] * 1000
        took = {name: sorted(result["ms"] for result in cls.load["tunnel"]
                             if result["call"]["name"] == name) for name in WAITS}
        print(f"\nload: first {cls.mark['calls']} calls in {cls.mark['ms'] / 1000:.1f} s, the "
              f"other {cls.load['calls']} in {cls.load['ms'] / 1000:.1f} s ({rate:.0f} calls/s); "
              f"{len(cls.load['tunnel'])} connects and disconnects among them ("
              + ", ".join(f"{name} {ms[0]:.0f}-{ms[-1]:.0f} ms" for name, ms in took.items() if ms)
              + "); UI process RSS "
              f"{cls.rss_at_mark} KiB after the first {cls.mark['calls']}, {cls.rss_at_end} KiB "
              f"at the end (most {max(samples, default=0)} KiB){'; sanitized build' if cls.sanitized else ''}",
              file=sys.stderr)

    @staticmethod
    def rss_back_under(pid, ceiling_kib):
        """The least resident size seen until it is under `ceiling_kib`, looking for at most the
        patience: the UI process lets the load's garbage go some 10 s after it goes idle (see
        settled_rss_kib), later on a busy machine; what it still holds by then, it keeps."""
        least = rss_kib(pid)
        deadline = time.monotonic() + harness.PATIENCE
        while least >= ceiling_kib and time.monotonic() < deadline:
            time.sleep(0.1)
            least = min(least, rss_kib(pid))
        return least

    def test_every_call_is_answered_right(self):
        reads = 0
        for key, answers in self.load["counts"].items():
            page_call = json.loads(key)
            for text, count in answers.items():
                reads += count
                answer = ordered(json.loads(text))
                with self.subTest(key):
                    if page_call["name"] == "get_vpn_status":
                        self.assertIn(answer, [ordered(ok(status)) for status in
                                               [DISCONNECTED, *map(connected, NODE)]])
                    elif page_call["name"] == "get_servers":
                        self.assertEqual(answer, ordered(ok(CATALOGUE)))
                    else:
                        node = NODE.get(page_call["args"]["serverId"])
                        self.assertEqual(answer, ordered(ok(node["latency_ms"]) if node
                                                         else rejected(PING_UNKNOWN)))
        self.assertGreaterEqual(self.mark["calls"], self.MARK)
        self.assertGreaterEqual(self.load["calls"], self.TOTAL - self.MARK)
        self.assertEqual(reads + len(self.load["tunnel"]), self.mark["calls"] + self.load["calls"])

    def test_tunnel_answers_in_turn_after_its_waits(self):
        tunnel = self.load["tunnel"]
        self.assertEqual(len(tunnel), sum(self.TUNNEL_CALLS))
        for turn, result in enumerate(tunnel):
            page_call = self.TUNNEL[turn % len(self.TUNNEL)]
            with self.subTest(turn=turn):
                self.assertEqual(result["call"], page_call)
                if page_call["name"] == "connect_vpn":
                    expected = ok(connected(page_call["args"]["serverId"]))
                else:
                    expected = ok(DISCONNECTED)
                self.assertEqual(ordered({"ok": result["ok"], "value": result["value"]}),
                                 ordered(expected))
                wait = WAITS[page_call["name"]]
                self.assertGreaterEqual(result["ms"], wait - CLOCK_SLACK_MS)
                self.assertLess(result["ms"], wait + LATE_MS)

    def test_final_status_is_the_last_update_answered(self):
        last = self.load["tunnel"][-1]
        self.assertEqual(ordered(self.load["final"]["value"]), ordered(last["value"]))
        self.assertTrue(self.load["final"]["ok"])

    def test_console_has_one_line_per_connect_and_disconnect(self):
        self.assertConsole([connecting(result["call"]["args"]["serverId"])
                            if result["call"]["name"] == "connect_vpn" else DISCONNECTING
                            for result in self.load["tunnel"]])
        self.assertEqual(self.exit_status, 0)

    def test_memory_stays_flat(self):
        if self.sanitized:
            self.skipTest("a sanitizer's allocator holds freed memory back on purpose")
        self.assertLess(self.rss_at_end - self.rss_at_mark, self.RSS_GROWTH_KIB)

    def test_request_key_is_never_printed(self):
        self.assertNoKey()

    def test_ui_process_has_no_network_socket(self):
        for sockets in self.sockets:
            self.assertNoSockets(sockets)


if __name__ == "__main__":
    APP = sys.argv[1]
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)
