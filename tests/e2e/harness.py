"""What an end-to-end run is made of: a private display, a server on the app's page address, the
app itself, and the queries and actions the tests need on its window.

The display is an Xvfb server, or with QELVAR_DISPLAY=wayland a headless GNOME Shell on Wayland
(gnome_session.py); the window functions at the end work on either."""

import collections
import contextlib
import ctypes
import errno
import fcntl
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAGE_HOST, PAGE_PORT = "127.0.0.1", 1420
# Everyone who binds the page address or starts the app on this machine takes this lock first.
PORT_LOCK = "/tmp/qelvar-port-1420.lock"
# How long anything may take before the run counts as stuck; sanitizer builds are slow to start.
PATIENCE = 60.0
# The suites run under GNOME Shell on Wayland instead of Xvfb.
WAYLAND = os.environ.get("QELVAR_DISPLAY") == "wayland"


@contextlib.contextmanager
def page_port():
    with open(PORT_LOCK, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


class PortTaken(AssertionError):
    """Something outside the suite holds the page address, so no run can have it."""


# A run that finds the page address taken says so in its one line, not under a traceback that
# points into the harness: the fix is outside the tests.
_describe_error = unittest.TestResult._exc_info_to_string
unittest.TestResult._exc_info_to_string = lambda result, error, test: (
    f"{error[1]}\n" if isinstance(error[1], PortTaken) else _describe_error(result, error, test))


def port_taken():
    """The one line saying who holds the page address, naming the process if `ss` can."""
    listing = ""
    with contextlib.suppress(OSError, subprocess.SubprocessError):
        listing = subprocess.run(["ss", "-ltnpH", f"sport = :{PAGE_PORT}"], capture_output=True,
                                 text=True, timeout=10).stdout
    holders = sorted(set(re.findall(r'\("([^"]*)",pid=(\d+)', listing)))
    holder = ", ".join(f"{name} (pid {pid})" for name, pid in holders) or "another process"
    return PortTaken(f"{PAGE_HOST}:{PAGE_PORT} is already taken by {holder}; the end-to-end "
                     "tests need it free: stop that process, or run them in a network namespace "
                     "of their own (unshare --net)")


def expect_port_free():
    """Raises PortTaken if anything listens on the page address. Call it under page_port()."""
    with socket.socket() as probe:
        probe.settimeout(5)
        if probe.connect_ex((PAGE_HOST, PAGE_PORT)) == 0:
            raise port_taken()


def wait_until(predicate, what, timeout=PATIENCE, still_alive=None):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if still_alive is not None:
            still_alive()
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for {what} after {timeout:.0f} s")
        time.sleep(0.1)


def stop_group(process):
    """Ends a process started in a session of its own, with everything it started. Asks first:
    Xvfb killed outright leaves its socket behind."""
    for stop, grace in ((signal.SIGTERM, 5), (signal.SIGKILL, None)):
        if process.poll() is not None:
            return
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, stop)
        with contextlib.suppress(subprocess.TimeoutExpired):
            process.wait(grace)


def Display():
    """The display a run's windows go to (see the module's description)."""
    if WAYLAND:
        import gnome_session
        return gnome_session.GnomeShellDisplay()
    return XDisplay()


class XDisplay:
    """An Xvfb server on a free display number. -noreset: by default the server resets when its
    last client leaves, and a client connecting meanwhile is refused. The number is drawn at
    random rather than the lowest free one: a server in another network namespace does not see
    the abstract socket of ours and could take the same low number, and removes our socket file
    when it ends (the web process, in its sandbox's own network namespace, needs that file)."""

    wayland = False

    def __enter__(self):
        for number in random.sample(range(100, 1000), 20):
            if os.path.exists(f"/tmp/.X{number}-lock"):
                continue
            if self._start(number):
                return self
        raise RuntimeError("Xvfb did not start: " + self.state())

    def _start(self, number):
        read_end, write_end = os.pipe()
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            ["Xvfb", f":{number}", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=self.log,
            start_new_session=True)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            ready = pipe.readline().strip()
        if not ready:
            stop_group(self.process)
            return False
        self.name = ":" + ready
        return True

    def __exit__(self, *_):
        stop_group(self.process)
        self.log.close()

    def state(self):
        """How the server is doing, for failure reports."""
        self.log.seek(0)
        socket = f"/tmp/.X11-unix/X{getattr(self, 'name', ':?')[1:]}"
        return (f"Xvfb {getattr(self, 'name', '')} exit status {self.process.poll()}, "
                f"socket {socket} {'present' if os.path.exists(socket) else 'missing'}, "
                f"log: {self.log.read().decode(errors='replace').strip()!r}")

    def environment(self, app_path=None):
        """What a client of this display is started with."""
        return {"DISPLAY": self.name}

    def run(self, *command, binary=False):
        output = subprocess.run(command, env={**os.environ, "DISPLAY": self.name}, check=True,
                                capture_output=True, timeout=PATIENCE).stdout
        return output if binary else output.decode()


class App:
    """The built app with its own cache and data folders, and its output collected."""

    def __init__(self, path, display=None, environment=None):
        self.home = tempfile.mkdtemp(prefix="qelvar-e2e-")
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND")}
        # WebKit keeps a disk cache under these; a shared one would serve other runs' pages.
        for name in ("XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"):
            env[name] = os.path.join(self.home, name.lower())
        self.display = display
        if display:
            env.update(display.environment(path))
        env.update(environment or {})
        self.process = subprocess.Popen([path], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, start_new_session=True)
        self._out, self._err = bytearray(), bytearray()
        self._readers = [threading.Thread(target=self._collect, args=pipe, daemon=True)
                         for pipe in ((self.process.stdout, self._out),
                                      (self.process.stderr, self._err))]
        for reader in self._readers:
            reader.start()

    @staticmethod
    def _collect(pipe, sink):
        for chunk in iter(lambda: pipe.read1(4096), b""):
            sink.extend(chunk)

    def _lines(self, stream, errors="strict"):
        """The lines written so far to standard output (`stream` 0) or standard error (1). A line
        still being written is not one yet: a long line comes in several reads, and its first part
        alone would pass for the whole line (and could end inside a character). Once the output
        has ended, its last words count even without a line end."""
        data = bytes((self._out, self._err)[stream])
        if self._readers[stream].is_alive():
            data = data[:data.rfind(b"\n") + 1]
        return data.decode(errors=errors).splitlines()

    def stdout_lines(self):
        return self._lines(0)

    def output(self):
        """Everything written so far to standard output and standard error, as bytes."""
        return bytes(self._out), bytes(self._err)

    def stderr_lines(self):
        return self._lines(1, errors="replace")

    def still_alive(self):
        if self.process.poll() is not None:
            display = self.display.state() if self.display else "no display"
            raise AssertionError(f"the app ended early with status {self.process.returncode} "
                                 f"({display}); its standard error:\n" +
                                 "\n".join(self.stderr_lines()))

    def wait(self, timeout=PATIENCE):
        status = self.process.wait(timeout)
        for reader in self._readers:
            reader.join(timeout)
        return status

    def close(self):
        stop_group(self.process)
        for reader in self._readers:
            reader.join(PATIENCE)
        self.process.stdout.close()
        self.process.stderr.close()
        # The web processes may still be writing their caches for a moment.
        for _ in range(20):
            shutil.rmtree(self.home, ignore_errors=True)
            if not os.path.exists(self.home):
                break
            time.sleep(0.1)


class PageServer:
    """The page origin for a test run: serves the pages under pages/ on every host name that
    reaches 127.0.0.1:1420, hands each page its plan by host name, and keeps what pages report
    and every page request in order. `pages` adds paths, or serves other files on the usual ones."""

    PAGES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pages")

    def __init__(self, plans, pages=None, redirects=None):
        self.plans = plans
        self.pages = {"/": "runner.html", "/frame": "frame.html", **(pages or {})}
        self.redirects = redirects or {}  # path: where a 302 sends it
        self.requests = []  # (host, path) of every GET
        self.reports = {}
        self.proceed = threading.Event()
        # Named steps: GET /go/NAME answers once the test calls go(NAME).
        self.steps = collections.defaultdict(threading.Event)
        # GET /once/NAME answers "first" the first time, "again" after: a page's way to know
        # whether it has been here before, across reloads and process deaths.
        self.asked = set()
        try:
            self._server = ThreadingHTTPServer((PAGE_HOST, PAGE_PORT), self._handler())
        except OSError as error:
            if error.errno == errno.EADDRINUSE:
                raise port_taken() from None
            raise
        self._server.daemon_threads = True
        # A page that navigates cancels its own requests; their broken sockets are no news.
        default_error = self._server.handle_error
        self._server.handle_error = lambda request, address: (
            None if isinstance(sys.exc_info()[1], ConnectionError)
            else default_error(request, address))
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    def close(self):
        self.proceed.set()
        for step in list(self.steps.values()):
            step.set()
        self._server.shutdown()
        self._server.server_close()

    def go(self, name):
        self.steps[name].set()

    def wait_report(self, name, app):
        wait_until(lambda: name in self.reports, f"the page report {name!r}",
                   still_alive=app.still_alive)
        return self.reports[name]

    def _handler(self):
        server = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                host = self.headers.get("Host", "")
                server.requests.append((host, self.path))
                if self.path in server.pages:
                    self._send(self._page(server.pages[self.path]), "text/html")
                elif self.path == "/plan":
                    plan = server.plans.get(host.rsplit(":", 1)[0], {})
                    self._send(json.dumps(plan).encode(), "application/json")
                elif self.path == "/proceed":
                    server.proceed.wait(PATIENCE)
                    self._send(b"", "text/plain")
                elif self.path.startswith("/once/"):
                    again = self.path in server.asked
                    server.asked.add(self.path)
                    self._send(b"again" if again else b"first", "text/plain")
                elif self.path.startswith("/go/"):
                    server.steps[urllib.parse.unquote(self.path[4:])].wait(PATIENCE)
                    self._send(b"", "text/plain")
                elif self.path in server.redirects:
                    self.send_response(302)
                    self.send_header("Location", server.redirects[self.path])
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                else:
                    self.send_error(404)

            def do_POST(self):
                name = urllib.parse.unquote(self.path.removeprefix("/report/"))
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                server.reports[name] = json.loads(body)
                self._send(b"", "text/plain")

            def _page(self, name):
                with open(os.path.join(PageServer.PAGES, name), "rb") as page:
                    return page.read()

            def _send(self, body, kind):
                self.send_response(200)
                self.send_header("Content-Type", kind + "; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *_):
                pass

        return Handler


class DevServer:
    """The page's own dev server, as normal runs use it."""

    def __init__(self, source_dir):
        expect_port_free()  # else Vite's own complaint would come as the server's early end
        # The project's own Node (tools/node-env.sh), also when ctest is run by hand.
        node_bin = os.path.join(source_dir, "tools", "node", "bin")
        env = {**os.environ, "PATH": node_bin + os.pathsep + os.environ.get("PATH", "")}
        # Vite refuses a second dev server of the project on the machine (a lock file under
        # node_modules), even one in another network namespace, where a run beside ours has a page
        # address of its own; the page has no dependencies for the two to share.
        self.process = subprocess.Popen(
            ["npx", "--no-install", "vite", "--clearScreen", "false", "--bypass-lock"],
            cwd=source_dir, env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        wait_until(self._answers, "the dev server", still_alive=self._still_alive)

    def _answers(self):
        try:
            with urllib.request.urlopen(f"http://{PAGE_HOST}:{PAGE_PORT}/", timeout=1):
                return True
        except OSError:
            return False

    def _still_alive(self):
        if self.process.poll() is not None:
            raise AssertionError("the dev server ended: " + self.process.stderr.read().decode())

    def close(self):
        stop_group(self.process)
        self.process.stderr.close()


# The window, seen through the display server: the X server's tools, or the shell's own view on
# Wayland. A window is an X window id, or the shell's id for it.

def find_window(display, title, app):
    if display.wayland:
        return display.find_window(title, app)

    def search():
        try:
            return display.run("xdotool", "search", "--onlyvisible", "--name", f"^{title}$").split()
        except subprocess.CalledProcessError:  # nothing found yet
            return None
    windows = wait_until(search, f"a window titled {title!r}", still_alive=app.still_alive)
    if len(windows) != 1:
        raise AssertionError(f"expected one window titled {title!r}, found {windows}")
    return int(windows[0])


def window_size(display, window):
    """The size of the window's content: under GNOME, without the title bar the toolkit draws."""
    if display.wayland:
        return display.window_size(window)
    info = display.run("xwininfo", "-id", str(window))
    return tuple(int(re.search(rf"^\s*{edge}:\s*(\d+)", info, re.M)[1])
                 for edge in ("Width", "Height"))


def window_properties(display, window):
    """X: the window's X properties as {name: value text}, and WM_NORMAL_HINTS' lines as "size
    hints". Wayland: what the shell knows of the window (title, app id, the desktop entry it
    matched, frame, resizable, maximisable, minimisable, closable, focused, minimised)."""
    if display.wayland:
        return display.window_properties(window)
    properties, hints = {}, []
    for line in display.run("xprop", "-id", str(window)).splitlines():
        if line.startswith(("\t", " ")):
            hints.append(line.strip())
        elif match := re.match(r"(\w+)(?:\([^)]*\))?\s*[=:]\s*(.*)", line):
            properties[match[1]] = match[2]
    properties["size hints"] = hints
    return properties


def screenshot(display, window):
    """The window's pixels as (width, height, RGB bytes)."""
    if display.wayland:
        return display.screenshot(window)
    image = display.run("import", "-window", str(window), "-depth", "8", "ppm:-", binary=True)
    match = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", image)
    return int(match[1]), int(match[2]), image[match.end():]


def save_screenshot(display, window, path):
    """The window's picture in a PNG file, for whoever looks into a failure; returns its path."""
    with open(path, "wb") as file:
        file.write(display.screenshot_png(window) if display.wayland else
                   display.run("import", "-window", str(window), "png:-", binary=True))
    return os.path.abspath(path)


def click(display, window, x, y, button=1, times=1, delay_ms=None):
    """Moves the pointer to (x, y) of the window's content and clicks `button` `times` times,
    `delay_ms` apart."""
    if display.wayland:
        pointer_to(display, window, x, y)
        for index in range(times):
            if index:
                time.sleep((delay_ms or 0) / 1000)
            display.button(button, True)
            display.button(button, False)
        return
    repeat = ["--repeat", str(times), "--delay", str(delay_ms)] if delay_ms is not None else []
    display.run("xdotool", "mousemove", "--window", str(window), str(x), str(y), "click",
                *repeat, str(button))


def pointer_to(display, window, x, y):
    if display.wayland:
        display.pointer_to(window, x, y)
    else:
        display.run("xdotool", "mousemove", "--window", str(window), str(x), str(y))


def button(display, number, pressed):
    """Presses or lets go of a mouse button where the pointer is."""
    if display.wayland:
        display.button(number, pressed)
    else:
        display.run("xdotool", "mousedown" if pressed else "mouseup", str(number))


def keys(display, *names):
    """Presses and lets go of each key in turn; "ctrl+a" holds the modifier meanwhile."""
    if not display.wayland:
        display.run("xdotool", "key", *names)
        return
    for name in names:
        held = name.split("+")
        for part in held:
            display.key(part, True)
        for part in reversed(held):
            display.key(part, False)


def key(display, name, pressed):
    """Presses, or lets go of, one key."""
    if display.wayland:
        display.key(name, pressed)
    else:
        display.run("xdotool", "keydown" if pressed else "keyup", name)


def focus(display, window):
    """Gives the window the keyboard, as a person does by clicking on it."""
    if display.wayland:
        display.focus(window)
    else:
        display.run("xdotool", "windowfocus", "--sync", str(window))


def focused(display, window):
    """Whether the window, or a window inside it, has the keyboard."""
    if display.wayland:
        return display.focused(window)
    focus = int(display.run("xdotool", "getwindowfocus", "-f").split()[0])
    tree = display.run("xwininfo", "-children", "-id", str(window))
    return focus == window or f"0x{focus:x}" in tree


def visible_windows(display):
    """The windows shown on the screen, by id: a menu or a chooser that opens is one more."""
    if display.wayland:
        return display.visible_windows()
    try:
        return set(display.run("xdotool", "search", "--onlyvisible", "--name", "").split())
    except subprocess.CalledProcessError:  # none
        return set()


def menu_at(display, window, x, y):
    """Whether a window has popped up with its corner at (x, y) of the window's content, as a
    menu opened by a click there does. (The X window is at the root's corner.)"""
    if display.wayland:
        return display.menu_at(window, x, y)
    children = display.run("xwininfo", "-root", "-children")
    corners = re.findall(r"^\s+0x[0-9a-f]+ .*\s\d+x\d+\+(-?\d+)\+(-?\d+)\s", children, re.M)
    return any(abs(int(cx) - x) <= 3 and abs(int(cy) - y) <= 3 for cx, cy in corners)


def move_window(display, window, x, y):
    """Puts the window's corner at (x, y) of the screen (GNOME keeps it below its top bar)."""
    if display.wayland:
        display.move_window(window, x, y)
    else:
        display.run("xdotool", "windowmove", str(window), str(x), str(y))


def close_window(display, window):
    """Asks the window to close the way a window manager's close button does: WM_DELETE_WINDOW."""
    if display.wayland:
        display.close_window(window)
        return
    xlib = ctypes.CDLL("libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                ctypes.c_void_p]
    xlib.XFlush.argtypes = xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
                    ("padding", ctypes.c_long * 12)]  # XEvent is 24 longs

    connection = xlib.XOpenDisplay(display.name.encode())
    if not connection:
        raise RuntimeError(f"cannot open {display.name}")
    try:
        event = ClientMessage(type=33, window=window, format=32,  # 33: ClientMessage
                              message_type=xlib.XInternAtom(connection, b"WM_PROTOCOLS", 0))
        event.data[0] = xlib.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
        if not xlib.XSendEvent(connection, window, 0, 0, ctypes.byref(event)):
            raise RuntimeError("XSendEvent failed")
        xlib.XFlush(connection)
    finally:
        xlib.XCloseDisplay(connection)
