"""Changes of the tunnel that the page did not ask for, in a real window under Xvfb: the page
reloaded, or its web process killed, while a connect or a disconnect runs. The page that comes
back reads the status and listens to the native side's events; it must come to show the tunnel as
it is once the change lands, whatever moment the disturbance hit.

Usage: events_test.py APP [unittest arguments, e.g. a test class]"""

import sys
import unittest

import harness
from recovery_test import kill_engine_process

APP = None  # set from the command line

CONNECT_HK = {"name": "connect_vpn", "args": {"serverId": "nd-hk-01"}}
CONNECT_JP = {"name": "connect_vpn", "args": {"serverId": "nd-jp-01"}}
DISCONNECT = {"name": "disconnect_vpn", "args": {}}

# (label, calls made first, the transition, reload after ms or None to kill the web process,
# whether the tunnel is up once it lands)
CASES = [
    ("reload early in a connect", [], CONNECT_HK, 30, True),
    ("reload late in a connect", [], CONNECT_HK, 350, True),
    ("reload during a disconnect", [CONNECT_JP], DISCONNECT, 60, False),
    ("web process killed during a connect", [], CONNECT_HK, None, True),
    ("web process killed during a disconnect", [CONNECT_JP], DISCONNECT, None, False),
]


class PageMissesNoChange(unittest.TestCase):
    def test_the_page_that_comes_back_shows_the_tunnel_as_it_lands(self):
        for label, before, transition, reload_after, lands_connected in CASES:
            with self.subTest(label):
                plan = {"before": before, "transition": transition,
                        "landsConnected": lands_connected}
                if reload_after is not None:
                    plan["reloadAfter"] = reload_after
                shown = self.run_case(plan, kill=reload_after is None)
                self.assertEqual(shown["shown"], shown["truth"])
                self.assertEqual(shown["truth"]["is_connected"], lands_connected)

    @staticmethod
    def run_case(plan, kill):
        with harness.Display() as display, harness.page_port():
            server = harness.PageServer({"127.0.0.1": plan}, {"/": "events.html"})
            app = harness.App(APP, display)
            try:
                server.wait_report("started", app)
                if kill:
                    kill_engine_process(app, "Web")
                return server.wait_report("shown", app)
            finally:
                app.close()
                server.close()


if __name__ == "__main__":
    APP = sys.argv[1]
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)
