#!/usr/bin/python3
"""The real page in the real window, as a screen reader meets it.

Usage: accessibility_test.py APP SOURCE_DIR [--unreadable REASON] [unittest arguments]

ScreenReader reads the page through the AT-SPI accessibility tree, inside a private D-Bus session
with an accessibility bus of its own (the script runs itself under dbus-run-session), with the
system Python's pyatspi (Debian's python3-pyatspi): what a screen reader such as Orca reads. It
checks the tree against a table of what a user must hear, then operates the page through the
accessibility API alone (the controls' actions) and checks the engine lines, the new names and
texts, and what the live regions announced. With --unreadable the backend cannot hand its page to
the accessibility tree at all: the run says why and ends with status 77, which CTest reports as a
skip.

KeptReferences acts as voice control and scripts do: through objects found once, which must stay
valid, unless the desktop says a screen reader runs.

ReducedMotion connects by keyboard and looks at the big control's pixels: its ring breathes, unless
the desktop asks for reduced motion (GTK's gtk-enable-animations, which WebKit reads as
prefers-reduced-motion), and holds still a few seconds later either way.
"""

import contextlib
import dataclasses
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import warnings

sys.dont_write_bytecode = True  # keep the source tree clean
import gi  # noqa: E402
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402
import harness  # noqa: E402
import keyboard_test  # noqa: E402
import window_test  # noqa: E402
from window_test import DISCONNECTING, connecting  # noqa: E402

APP = SOURCE_DIR = None  # set from the command line
SKIP_STATUS = 77  # CTest's SKIP_RETURN_CODE for this test
BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
PRIVATE_SESSION = "QELVAR_E2E_PRIVATE_SESSION"  # set once the script runs in its own session

# Each node's option name before any connection: name, location, latency, then its visible marks.
OPTION_NAMES = {
    "nd-de-01": "Nuremberg Direct (POC), Nuremberg, Allemagne, 32 ms, Recommandé",
    "nd-jp-01": "Tokyo CN2 GIA, Tokyo, Japon, 28 ms, Recommandé",
    "nd-hk-01": "Hong Kong Latency Edge, Hong Kong, SAR, 18 ms",
    "nd-sg-01": "Singapour Diversité, Singapour, 35 ms",
}
ACTIVE_MARK = ", Actif"
NOT_PROTECTED = "Vous n’êtes pas protégé"
# WebKit updates the tree and sends its events within a second of the page here; waiting longer
# than this for them means they are not coming.
TREE_PATIENCE = 15.0


def page(control, status, detail, selected, active=None):
    """The page as read from the tree: the big control, the tunnel state's live region, the error
    announcer, the section titles, the quota bar and the node list (DOM id: what the tree says
    about it). Roles are AT-SPI's values, not their display names, which at-spi2-core renames
    between releases (the push button reads "push button" on Debian 12 and "button" on Debian 13).
    The detail's parts are read without the dot drawn between them, which the page hides from
    screen readers."""
    return {
        "power": {"role": Atspi.Role.PUSH_BUTTON, "name": control,
                  "description": f"{status} {detail}", "actions": ["press"], "enabled": True},
        "status-line": {"role": Atspi.Role.STATUS_BAR, "live": "polite", "text": status},
        "alert": {"role": Atspi.Role.NOTIFICATION, "live": "assertive", "text": ""},
        # The section titles, drawn in capitals, read as the words they are: browse mode reads a
        # heading's text, not its name.
        "quota-title": {"role": Atspi.Role.HEADING, "name": "Quota", "text": "Quota"},
        "servers-title": {"role": Atspi.Role.HEADING, "name": "Serveurs", "text": "Serveurs"},
        # A meter, not a progress bar: screen readers read a progress bar's every change of value
        # as a task's progress, without its name ("14 percent.").
        "quota-bar": {"role": Atspi.Role.LEVEL_BAR, "name": "Quota", "value": 42.8,
                      "minimum": 0.0, "maximum": 300.0,
                      "value text": "42,8 Go utilisés sur 300 Go"},
        "server-list": {
            "role": Atspi.Role.LIST_BOX, "name": "Serveurs",
            "options": [(Atspi.Role.LIST_ITEM, "option",
                         OPTION_NAMES[node] + (ACTIVE_MARK if node == active else ""),
                         node == selected) for node in OPTION_NAMES],
            "selection": [OPTION_NAMES[selected] + (ACTIVE_MARK if selected == active else "")],
        },
    }


FIRST_VIEW = page("Se connecter", NOT_PROTECTED, "Serveur choisi\u00a0: Nuremberg Direct (POC)",
                  selected="nd-de-01")


@dataclasses.dataclass
class Step:
    label: str
    control: str  # DOM id of the control whose accessible action is done
    busy: str  # the big control's name while the call runs
    console: str  # the engine line
    announced: list  # what the tunnel state's live region says, in order
    after: dict  # the page once the call has ended


STEPS = [
    Step("connect with the big control", "power", "Connexion…", connecting("nd-de-01"),
         ["Connexion à Nuremberg Direct (POC)…", "Connecté à Nuremberg Direct (POC)"],
         page("Se déconnecter", "Connecté à Nuremberg Direct (POC)",
              "Nuremberg, Allemagne 32 ms", selected="nd-de-01", active="nd-de-01")),
    Step("switch by activating Tokyo in the list", "node-nd-jp-01", "Connexion…",
         connecting("nd-jp-01"), ["Connexion à Tokyo CN2 GIA…", "Connecté à Tokyo CN2 GIA"],
         page("Se déconnecter", "Connecté à Tokyo CN2 GIA", "Tokyo, Japon 28 ms",
              selected="nd-jp-01", active="nd-jp-01")),
    Step("disconnect with the big control", "power", "Déconnexion…", DISCONNECTING,
         ["Déconnexion…", NOT_PROTECTED],
         page("Se connecter", NOT_PROTECTED, "Serveur choisi\u00a0: Tokyo CN2 GIA",
              selected="nd-jp-01")),
]


# The accessibility tree, through pyatspi (imported once the script runs in its own session).

def attributes(accessible):
    return dict(pair.split(":", 1) for pair in accessible.getAttributes())


def children(accessible):
    return [child for child in map(accessible.getChildAtIndex, range(accessible.childCount))
            if child is not None]


def text_of(accessible):
    """What a screen reader reads as the object's text: its own, with each embedded object's
    placeholder replaced by that child's text; or its children's, when it has no text itself."""
    try:
        own = accessible.queryText().getText(0, -1)
    except NotImplementedError:
        return " ".join(filter(None, map(text_of, children(accessible))))
    parts = own.split("\ufffc")
    embedded = iter(map(text_of, children(accessible)))
    return (parts[0] + "".join(next(embedded, "") + part for part in parts[1:])).strip()


def child_by_id(parent, dom_id):
    """The child of `parent` that has that DOM id, as the tree has it now, or None."""
    try:
        return next((child for child in children(parent)
                     if attributes(child).get("id") == dom_id), None)
    except GLib.GError:  # a child replaced as it was read
        return None


def by_id(accessible, found=None):
    """Every object of the tree under `accessible` that has a DOM id, by id."""
    found = {} if found is None else found
    if dom_id := attributes(accessible).get("id"):
        found[dom_id] = accessible
    for child in children(accessible):
        by_id(child, found)
    return found


def holder_of(accessible, dom_id):
    """The object under `accessible` that lists the one with that DOM id among its children. Not
    that object's own parent: WebKitGTK 2.54 can give the page's first big control a parent that
    is no longer in the tree."""
    found = children(accessible)
    if any(attributes(child).get("id") == dom_id for child in found):
        return accessible
    return next(filter(None, (holder_of(child, dom_id) for child in found)), None)


def application(process):
    desktop = pyatspi.Registry.getDesktop(0)
    return next((app for app in children(desktop) if app.get_process_id() == process.pid), None)


def read_page(root):
    """The parts of the page that `page` describes, read from the tree."""
    seen, parts = {}, by_id(root)
    if power := parts.get("power"):
        action = power.queryAction()
        seen["power"] = {"role": power.getRole(), "name": power.name,
                         "description": power.description,
                         "actions": [action.getName(i) for i in range(action.nActions)],
                         "enabled": power.getState().contains(pyatspi.STATE_ENABLED)}
    for region in ("status-line", "alert"):
        if found := parts.get(region):
            seen[region] = {"role": found.getRole(), "live": attributes(found).get("live"),
                            "text": text_of(found)}
    for title in ("quota-title", "servers-title"):
        if found := parts.get(title):
            seen[title] = {"role": found.getRole(), "name": found.name, "text": text_of(found)}
    if bar := parts.get("quota-bar"):
        value = bar.queryValue()
        seen["quota-bar"] = {"role": bar.getRole(), "name": bar.name,
                             "value": round(value.currentValue, 3),
                             "minimum": value.minimumValue, "maximum": value.maximumValue,
                             "value text": attributes(bar).get("valuetext")}
    if nodes := parts.get("server-list"):
        selection = nodes.querySelection()
        seen["server-list"] = {
            "role": nodes.getRole(), "name": nodes.name,
            "options": [(option.getRole(), attributes(option).get("xml-roles"), option.name,
                         option.getState().contains(pyatspi.STATE_SELECTED))
                        for option in children(nodes)],
            "selection": [selection.getSelectedChild(i).name
                          for i in range(selection.nSelectedChildren)],
        }
    return seen


class Announcements:
    """What a screen reader speaks from the live regions: each object added to one (WebKitGTK's
    way of telling) and each text inserted into one, with the region's politeness."""

    def __init__(self):
        self.heard = []
        self._listeners = [(self._added, "object:children-changed:add"),
                           (self._inserted, "object:text-changed:insert")]
        for listener, event in self._listeners:
            pyatspi.Registry.registerEventListener(listener, event)

    def close(self):
        for listener, event in self._listeners:
            pyatspi.Registry.deregisterEventListener(listener, event)

    def _hear(self, accessible, text):
        live = attributes(accessible).get("container-live")
        if live in ("polite", "assertive"):
            text = text() if callable(text) else text
            if text:  # an empty region added to the tree says nothing
                self.heard.append((live, text))

    def _added(self, event):
        try:
            self._hear(event.any_data, lambda: text_of(event.any_data))
        except Exception as error:  # gone before it could be read: say so, it must not happen
            self.heard.append(("unreadable", repr(error)))

    def _inserted(self, event):
        self._hear(event.source, event.any_data)


def pump(seconds=0.0):
    """Delivers the accessibility events that have arrived, for at least `seconds`."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while True:
        while context.iteration(False):
            pass
        if time.monotonic() >= deadline:
            return
        time.sleep(0.02)


def wait_for(predicate, what, app, timeout=harness.PATIENCE):
    """harness.wait_until, delivering accessibility events meanwhile."""
    def pumped():
        pump()
        return predicate()
    return harness.wait_until(pumped, what, timeout, still_alive=app.still_alive)


@contextlib.contextmanager
def accessibility_bus():
    """The AT-SPI bus, registered on this session bus as org.a11y.Bus, for the run."""
    # Its settings (the switch for a screen reader among them) in memory: a test that turns the
    # switch on must not leave it on in the user's own settings.
    launcher = subprocess.Popen([BUS_LAUNCHER, "--launch-immediately"], start_new_session=True,
                                env={**os.environ, "GSETTINGS_BACKEND": "memory"},
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    session = Gio.bus_get_sync(Gio.BusType.SESSION)

    def registered():
        if launcher.poll() is not None:
            raise AssertionError(f"{BUS_LAUNCHER} ended: {launcher.stderr.read().decode()}")
        return session.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "NameHasOwner",
                                 GLib.Variant("(s)", ("org.a11y.Bus",)), None,
                                 Gio.DBusCallFlags.NONE, -1, None).unpack()[0]
    try:
        harness.wait_until(registered, "the accessibility bus")
        yield
    finally:
        harness.stop_group(launcher)
        launcher.stderr.close()


class ScreenReader(unittest.TestCase):
    """One run of the app on the real page, read and operated through the accessibility tree."""

    maxDiff = None  # a page read from the tree is a few hundred characters

    @classmethod
    def setUpClass(cls):
        # pyatspi calls libatspi's older names; the warnings say nothing about the page.
        warnings.filterwarnings("ignore", category=DeprecationWarning, module=r"pyatspi\.")
        # GTK 3 leaves the accessibility tree out when this is set.
        os.environ.pop("NO_AT_BRIDGE", None)
        cls.first, cls.steps = None, []
        with harness.Display() as display, harness.page_port(), accessibility_bus():
            server = harness.DevServer(SOURCE_DIR)
            announcements = Announcements()
            app = harness.App(APP, display)
            try:
                window = harness.find_window(display, "Qelvar", app)
                root = wait_for(lambda: application(app.process),
                                "the app on the accessibility bus", app)
                cls.first = cls.read_when(root, FIRST_VIEW, app)
                pump(0.5)  # the tree's first events, as it is built, are not part of any step
                for step in STEPS:
                    shown = cls.operate(root, step, app, announcements)
                    cls.steps.append(shown)
                    # A tree that never reads as expected is a difference, not a slow tree: the
                    # wait then lasts the whole patience, and says so.
                    tree = ("read as expected" if shown["after"] == step.after
                            else "still read otherwise")
                    print(f"{step.label}: busy name read {shown['read after'] * 1000:.0f} ms after "
                          f"the action, the tree {tree} after {shown['tree read after']:.2f} s",
                          file=sys.stderr)
                cls.assertive = [text for seen in cls.steps for live, text in seen["announced"]
                                 if live == "assertive"]
                harness.close_window(display, window)
                cls.exit_status = app.wait()
                cls.stdout = app.stdout_lines()
            finally:
                announcements.close()
                app.close()
                server.close()

    @staticmethod
    def read_when(root, expected, app):
        """The page once it reads as `expected`, or as it last read after the patience ran out:
        WebKit updates the tree after the page, not with it."""
        seen = {}

        def matches():
            try:
                seen.update(read_page(root))
            # A page on its way out, as the window first loads it; or a control the page has just
            # replaced by a fresh copy, whose old object is gone (its interfaces then read as not
            # implemented).
            except (GLib.GError, NotImplementedError):
                return False
            return seen == expected
        with contextlib.suppress(AssertionError):
            wait_for(matches, "the tree to read as expected", app, TREE_PATIENCE)
        return dict(seen)

    @classmethod
    def operate(cls, root, step, app, announcements):
        """Does the control's accessible action; returns what the step showed."""
        heard_before, lines_before = len(announcements.heard), len(app.stdout_lines())
        parts = by_id(root)
        control, holder = parts[step.control], holder_of(root, "power")
        names = []  # what the big control read after the action, in order

        def busy_read():
            try:
                name = child_by_id(holder, "power").name
            except (AttributeError, GLib.GError):  # between the old control and its copy
                return False
            if name not in names:
                names.append(name)
            return name == step.busy
        started = time.monotonic()
        done = control.queryAction().doAction(0)
        # The page takes the busy state in the action's own click handler, and the call lasts at
        # least 200 ms. A control whose reading changes is replaced by a fresh copy, so the tree
        # gets a new object for it, a little after the page: it is looked up again until it reads
        # busy, or has read otherwise for the whole patience.
        with contextlib.suppress(AssertionError):
            wait_for(busy_read, f"the busy name of {step.label!r}", app, TREE_PATIENCE)
        busy = step.busy if step.busy in names else names
        read_after = time.monotonic() - started
        wait_for(lambda: len(app.stdout_lines()) > lines_before,
                 f"the engine line of {step.label!r}", app)
        after = cls.read_when(root, step.after, app)
        tree_read_after = time.monotonic() - started
        with contextlib.suppress(AssertionError):  # the test compares what was heard
            wait_for(lambda: len(announcements.heard) >= heard_before + len(step.announced),
                     f"the announcements of {step.label!r}", app, TREE_PATIENCE)
        pump(0.3)  # anything announced beyond what is expected shows too
        return {"done": done, "busy": busy, "read after": read_after,
                "tree read after": tree_read_after, "console": app.stdout_lines()[lines_before:],
                "announced": announcements.heard[heard_before:], "after": after}

    def test_first_view_reads_as_a_user_needs(self):
        self.assertEqual(self.first, FIRST_VIEW)

    def test_each_action_through_the_tree_runs_and_the_tree_follows(self):
        for step, seen in zip(STEPS, self.steps, strict=True):
            with self.subTest(step.label):
                self.assertTrue(seen["done"], "the action was refused")
                self.assertEqual(seen["console"], [step.console])
                self.assertEqual(seen["busy"], step.busy,
                                 f"read {seen['read after'] * 1000:.0f} ms after the action")
                self.assertEqual(seen["after"], step.after)

    def test_tunnel_state_is_announced_politely(self):
        for step, seen in zip(STEPS, self.steps, strict=True):
            with self.subTest(step.label):
                self.assertEqual(seen["announced"], [("polite", text) for text in step.announced])

    def test_no_error_was_announced(self):
        # The alert region is there (see FIRST_VIEW); nothing went wrong, so it stayed silent.
        self.assertEqual(self.assertive, [])

    def test_console_and_exit(self):
        self.assertEqual(self.stdout, [step.console for step in STEPS])
        self.assertEqual(self.exit_status, 0)


def screen_reader_switch(on):
    """Turns the desktop's switch for a screen reader (org.a11y.Status.ScreenReaderEnabled) on or
    off, as GNOME's settings and Super+Alt+S do; no screen reader is started."""
    Gio.bus_get_sync(Gio.BusType.SESSION).call_sync(
        "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        GLib.Variant("(ssv)", ("org.a11y.Status", "ScreenReaderEnabled", GLib.Variant("b", on))),
        None, Gio.DBusCallFlags.NONE, -1, None)


def alive(accessible):
    """Whether the object found earlier is still in the page's tree."""
    try:
        return accessible.getRole() != pyatspi.ROLE_INVALID and accessible.parent is not None
    except GLib.GError:
        return False


class KeptReferences(unittest.TestCase):
    """The page as voice control and scripts use it: they find a control over AT-SPI once, keep
    the object, and act through it again later. Without a screen reader, a reference stays valid
    across its own actions and the tunnel's changes. While the desktop says a screen reader runs,
    the page hands a changed control to it afresh (a new object), and stops again when it is
    turned off."""

    def setUp(self):
        warnings.filterwarnings("ignore", category=DeprecationWarning, module=r"pyatspi\.")
        os.environ.pop("NO_AT_BRIDGE", None)

    @staticmethod
    def press(control, line, app):
        before = len(app.stdout_lines())
        done = control.queryAction().doAction(0)
        wait_for(lambda: app.stdout_lines()[before:] == [line], f"the line {line!r}", app)
        pump(1.0)  # the call lands (450 ms at most) and the page is drawn again
        return done

    def test_references_stay_unless_a_screen_reader_runs(self):
        # One accessibility bus per run: libatspi keeps the first it found.
        with harness.Display() as display, harness.page_port(), accessibility_bus():
            server = harness.DevServer(SOURCE_DIR)
            app = harness.App(APP, display)
            try:
                harness.find_window(display, "Qelvar", app)
                root = wait_for(lambda: application(app.process),
                                "the app on the accessibility bus", app)
                ScreenReader.read_when(root, FIRST_VIEW, app)
                pump(0.5)
                parts = by_id(root)
                power, tokyo = parts["power"], parts["node-nd-jp-01"]
                # Each press through the objects found at the start: the engine line, and the
                # big control's name afterwards.
                steps = [("the big control", power, connecting("nd-de-01"), "Se déconnecter"),
                         ("the same big control again", power, DISCONNECTING, "Se connecter"),
                         ("Tokyo", tokyo, connecting("nd-jp-01"), "Se déconnecter"),
                         ("the big control a third time", power, DISCONNECTING, "Se connecter"),
                         ("Tokyo again", tokyo, connecting("nd-jp-01"), "Se déconnecter")]
                for label, control, line, control_name in steps:
                    with self.subTest(label):
                        self.assertTrue(alive(control), "the object found at the start is gone")
                        self.assertTrue(self.press(control, line, app), "the action was refused")
                        self.assertTrue(alive(power) and alive(tokyo),
                                        "an object found at the start is gone")
                        wait_for(lambda: power.name == control_name,
                                 f"the big control to read {control_name!r}", app)
                with self.subTest("the desktop's switch for a screen reader on"):
                    screen_reader_switch(True)
                    pump(2.0)  # the shell hears of it and restyles the page
                    power = by_id(root)["power"]
                    self.press(power, DISCONNECTING, app)
                    self.assertFalse(alive(power), "kept while a screen reader runs")
                with self.subTest("and off again"):
                    screen_reader_switch(False)
                    pump(2.0)
                    power = by_id(root)["power"]
                    self.press(power, connecting("nd-jp-01"), app)
                    self.assertTrue(alive(power), "renewed after the screen reader was turned off")
            finally:
                app.close()
                server.close()


class ReducedMotion(unittest.TestCase):
    """The big control's ring breathes when the tunnel comes up, unless the desktop asks for
    reduced motion, and stands still a few seconds later either way: an animation that ran on while
    the tunnel stays up would cost the engine a fifth of a core or more for hours."""

    # GTK setting gtk-enable-animations: whether frames of the just connected control should differ.
    CASES = [("animations", True, True), ("reduced motion", False, False)]
    RING = (140, 50, 320, 230)  # left, top, right, bottom: the control and its ring
    FRAMES, FRAME_GAP = 5, 0.25  # the breath lasts 2.6 s: five looks cover a third of it
    STILL_AFTER_S = 6  # from the page showing the tunnel up: the breath and its fade-in are over
    SETTLE_S = 1.5  # from the desktop's change to the next press

    def frames(self, display, window):
        left, top, right, bottom = self.RING
        pictures = []
        for _ in range(self.FRAMES):
            width, _, rgb = harness.screenshot(display, window)
            pictures.append(b"".join(rgb[3 * (y * width + left):3 * (y * width + right)]
                                     for y in range(top, bottom)))
            time.sleep(self.FRAME_GAP)
        return pictures

    def press_big_control(self, display, window, app, line):
        window_test.ProductPage.press_until(self, display, window, app, ["Tab", "Return"], line)

    def connected_frames(self, display, animations):
        """Frames of the control just after the page shows the tunnel up, then a while later."""
        config = tempfile.mkdtemp(prefix="qelvar-gtk-settings-")
        try:
            for gtk in ("gtk-3.0", "gtk-4.0"):
                os.makedirs(os.path.join(config, gtk))
                with open(os.path.join(config, gtk, "settings.ini"), "w") as settings:
                    settings.write(f"[Settings]\ngtk-enable-animations={str(animations).lower()}\n")
            app = harness.App(APP, display, environment={"XDG_CONFIG_HOME": config})
            try:
                window = harness.find_window(display, "Qelvar", app)
                harness.wait_until(
                    lambda: keyboard_test.power_tone(display, window) == "disconnected",
                    "the page to show the big control", still_alive=app.still_alive)
                self.press_big_control(display, window, app, connecting("nd-de-01"))
                harness.wait_until(lambda: window_test.ProductPage.shows_connected(display, window),
                                   "the page to show the tunnel connected",
                                   still_alive=app.still_alive)
                shown = time.monotonic()
                just_connected = self.frames(display, window)
                time.sleep(max(0, shown + self.STILL_AFTER_S - time.monotonic()))
                return just_connected, self.frames(display, window)
            finally:
                app.close()
        finally:
            shutil.rmtree(config, ignore_errors=True)

    def test_a_change_reaches_the_open_window(self):
        # The desktop's setting turned off, then on again, while the window stays open (GNOME's
        # settings daemon announces it over XSETTINGS on X11): each connect after a change moves
        # as the setting now says.
        with harness.Display() as display, harness.page_port():
            server = harness.DevServer(SOURCE_DIR)
            settings = keyboard_test.DesktopSettings(display, {"Gtk/EnableAnimations": 1})
            app = harness.App(APP, display)
            try:
                window = harness.find_window(display, "Qelvar", app)
                harness.wait_until(
                    lambda: keyboard_test.power_tone(display, window) == "disconnected",
                    "the page to show the big control", still_alive=app.still_alive)
                for label, animations, moves in [("turned off", 0, False), ("turned on", 1, True)]:
                    with self.subTest(label):
                        settings.change({"Gtk/EnableAnimations": animations})
                        # The announcement reaches the window through the X server and the
                        # engine's process: give it the moment a person would take.
                        time.sleep(self.SETTLE_S)
                        self.press_big_control(display, window, app, connecting("nd-de-01"))
                        harness.wait_until(
                            lambda: window_test.ProductPage.shows_connected(display, window),
                            "the page to show the tunnel connected", still_alive=app.still_alive)
                        just_connected = self.frames(display, window)
                        self.assertEqual(len(set(just_connected)) > 1, moves,
                                         f"just connected: {len(set(just_connected))} different "
                                         f"frames of {len(just_connected)}")
                        self.press_big_control(display, window, app, DISCONNECTING)
                        harness.wait_until(
                            lambda: keyboard_test.power_tone(display, window) == "disconnected",
                            "the page to show the tunnel down", still_alive=app.still_alive)
            finally:
                app.close()
                settings.close()
                server.close()

    def test_ring_moves_only_when_motion_is_welcome_and_then_stops(self):
        with harness.Display() as display, harness.page_port():
            server = harness.DevServer(SOURCE_DIR)
            try:
                for label, animations, moves in self.CASES:
                    with self.subTest(label):
                        just_connected, later = self.connected_frames(display, animations)
                        self.assertEqual(len(set(just_connected)) > 1, moves,
                                         f"just connected: {len(set(just_connected))} different "
                                         f"frames of {len(just_connected)}")
                        self.assertEqual(len(set(later)), 1,
                                         f"{self.STILL_AFTER_S} s later: {len(set(later))} "
                                         f"different frames of {len(later)}")
            finally:
                server.close()


if __name__ == "__main__":
    APP, SOURCE_DIR, *rest = sys.argv[1:]
    if rest[:1] == ["--unreadable"]:
        print(f"SKIP: {rest[1]}")
        sys.exit(SKIP_STATUS)
    if os.environ.get(PRIVATE_SESSION) != "1":
        # A session bus of its own: the accessibility bus and registry of this run, no one else's.
        # The accessibility bus's socket goes in XDG_RUNTIME_DIR, or else in ~/.cache, where
        # another run of the same user would replace it; so the run has that folder to itself too.
        runtime = tempfile.mkdtemp(prefix="qelvar-a11y-run-")
        try:
            status = subprocess.call(
                ["dbus-run-session", "--", sys.executable, *sys.argv],
                env={**os.environ, PRIVATE_SESSION: "1", "XDG_RUNTIME_DIR": runtime})
        finally:
            shutil.rmtree(runtime, ignore_errors=True)
        sys.exit(status)
    import pyatspi  # noqa: E402
    from gi.repository import Gio, GLib  # noqa: E402
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
