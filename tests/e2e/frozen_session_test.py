#!/usr/bin/env python3
"""A session that stands still while calls are under way, in a real window under Xvfb (or GNOME
Shell on Wayland): the UI process is stopped (SIGSTOP) for longer than the web engine keeps its
idle script context (10 s) while a connect, then a disconnect, waits for its answer, and then
goes on (SIGCONT), as after a suspended job, a debugger or a machine under memory pressure. Each
call must land afterwards in the page that made it, with the tunnel as it is, and the app must
live on and quit cleanly when its window is closed.

Usage: frozen_session_test.py APP [unittest arguments]"""

import os
import signal
import sys
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
import harness  # noqa: E402
from window_test import DISCONNECTED, DISCONNECTING, call, connected, connecting, ok  # noqa: E402

APP = None  # set from the command line

# How long the UI process stands still: past the engine's 10 s, an input of the scenario.
PAUSE_S = 12
# The page's clock is coarsened.
CLOCK_SLACK_MS = 1
# Runs whose stop came only after a call had answered (a machine too busy to stop the app within
# the call's 200-450 ms) show nothing, and are run again.
ATTEMPTS = 3

# (label, the call, the console line that says it is under way, the status it lands with), in
# the order the page makes them, each followed by a status read.
CASES = [
    ("a connect", call("connect_vpn", {"serverId": "nd-hk-01"}), connecting("nd-hk-01"),
     connected("nd-hk-01")),
    ("a disconnect", call("disconnect_vpn"), DISCONNECTING, DISCONNECTED),
]
# Then the page goes on working: a burst of status reads, as a page that polls would make. The
# app stays up through them, and they show the tunnel as the last call left it.
BURST = 100
PLAN = {"report": "frozen",
        "scenarios": [*([page_call, call("get_vpn_status", then=True)]
                        for _, page_call, _, _ in CASES),
                      [call("get_vpn_status") for _ in range(BURST)]]}


def under_way(app, line):
    """Waits for the console line a command prints as it starts, looking often: the call
    answers a few hundred milliseconds later."""
    deadline = time.monotonic() + harness.PATIENCE
    while line not in app.stdout_lines():
        app.still_alive()
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for the console line {line!r}")
        time.sleep(0.005)


def shown(result):
    """What the page got for one call."""
    return {"ok": result["ok"], "value": result["value"]}


def stand_still(app):
    os.kill(app.process.pid, signal.SIGSTOP)
    try:
        time.sleep(PAUSE_S)
    finally:
        os.kill(app.process.pid, signal.SIGCONT)


class FrozenSession(unittest.TestCase):
    def test_calls_in_flight_land_after_the_session_stood_still(self):
        for _ in range(ATTEMPTS):
            report, status = self.run_session()
            answers = [scenario[0] for scenario in report["scenarios"][:len(CASES)]]
            if all(answer["settled"] - answer["started"] >= PAUSE_S * 1000 - CLOCK_SLACK_MS
                   for answer in answers):
                break
        else:
            self.fail(f"in {ATTEMPTS} runs the app was never stopped before a call answered")
        for (label, _, _, lands), (answer, read) in zip(CASES, report["scenarios"]):
            with self.subTest(label):
                self.assertEqual(shown(answer), ok(lands))
                self.assertEqual(shown(read), ok(lands))
        last = CASES[-1][3]
        self.assertEqual([shown(read) for read in report["scenarios"][-1]], [ok(last)] * BURST)
        self.assertEqual(status, 0)

    @staticmethod
    def run_session():
        """The page's report and the app's exit status once its window is closed."""
        with harness.Display() as display, harness.page_port():
            server = harness.PageServer({"127.0.0.1": PLAN})
            app = harness.App(APP, display)
            try:
                for _, _, line, _ in CASES:
                    under_way(app, line)
                    stand_still(app)
                report = server.wait_report("frozen", app)
                harness.close_window(display, harness.find_window(display, "Qelvar", app))
                return report, app.wait()
            except AssertionError as error:
                # The engine's memory checks say what they found on standard output.
                raise AssertionError(f"{error}\nits standard output:\n" +
                                     "\n".join(app.stdout_lines())) from None
            finally:
                app.close()
                server.close()


if __name__ == "__main__":
    APP = sys.argv[1]
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)
