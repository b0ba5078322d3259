#!/usr/bin/env python3
"""The real window against the bare one of the same backend, both under one Xvfb on the same page
(bench/page.html). Two parts, both interleaved:

- Start-up and memory: every program of every pair is started alone once per round, in an order
  that reverses from one round to the next (ABBA over all of them); from process start to the
  page's first answered call and to its first painted frame (the page's background in the
  window's corner, read from the X server), then the whole process tree's memory two seconds
  later (PSS, private, and resident with each page counted once). The first round is not
  recorded: it pays for cold file caches.
- Round trips and animation: for each pair, both programs are started and left running, and
  their pages take turns, a short job each, the order reversing every turn, so that both meet the
  machine's load of the same moment: sequential and pipelined get_vpn_status round trips timed by
  the page, with the CPU time they cost the UI thread, the web process and the whole tree (the
  scheduler's nanoseconds); the frames per second of the app's spinning and breathing rings, with
  the CPU they cost.

    window_bench.py --pair NAME APP BARE [--pair NAME APP BARE ...] [--rounds N] [--launches N]
                    [--turns N] [--logs DIR]

As root the script runs in a network namespace of its own, with a 127.0.0.1:1420 of its own;
otherwise each pair's runs hold /tmp/qelvar-port-1420.lock while they serve 127.0.0.1:1420, and
only then. A run that stalls is started again once and reported. Prints one JSON object.
"""

import argparse
import contextlib
import errno
import json
import os
import queue
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from contextlib import contextmanager
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

# The machine-wide lock on the page address is the end-to-end harness's: one definition for all.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
sys.dont_write_bytecode = True
from harness import page_port  # noqa: E402
from xscreen import FirstFrame  # noqa: E402

PAGE = (Path(__file__).parent / "page.html").read_bytes()
PAGE_BACKGROUND = (0x0E, 0x13, 0x20)  # the body's, in page.html
ADDRESS = ("127.0.0.1", 1420)
SETTLE_S = 2.0  # memory is read this long after the first answer
JOB_TIMEOUT_S = 120
EXPECTED_STATUS = {
    "is_connected": False,
    "active_server": None,
    "current_latency_ms": 0,
    "quota_used_gb": 42.8,
    "quota_total_gb": 300.0,
    "routing_mode": "Dev Registries (GitHub, npm, PyPI)",
}
TICK = os.sysconf("SC_CLK_TCK")
PRIVATE_NETWORK = "QELVAR_BENCH_PRIVATE_NETWORK"


class BenchFailure(Exception):
    pass


def enter_private_network():
    """Runs this script again in a network namespace of its own, where 127.0.0.1:1420 is ours
    alone: no waiting for the end-to-end suites that share the machine's port, and no other
    window loading the bench page. Needs root; without it, the bench takes the port's lock."""
    if os.environ.get(PRIVATE_NETWORK) or os.geteuid() != 0:
        return
    if not (shutil.which("unshare") and shutil.which("ip")):
        return
    probe = subprocess.run(["unshare", "--net", "--", "ip", "link", "set", "lo", "up"],
                           capture_output=True)
    if probe.returncode != 0:
        return
    os.environ[PRIVATE_NETWORK] = "1"
    command = ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
               sys.executable, *sys.argv]
    os.execvp(command[0], command)


def port_lock():
    """Nothing to take in a network of our own; else the machine-wide lock on the page address."""
    return contextlib.nullcontext() if os.environ.get(PRIVATE_NETWORK) else page_port()


class PageServer(ThreadingHTTPServer):
    """Serves files by path and hands jobs to the pages of the programs under test. A page posts
    /first with its first answer and then /next with each job's result; each post is answered
    with the page's next job, held until the driver gives one. Posts from programs that are not
    under test (another engineer's window loading this address) are refused."""

    allow_reuse_address = True
    daemon_threads = True

    def __init__(self, files):
        super().__init__(ADDRESS, PageHandler)
        self.files = files  # path -> (bytes, content type)
        self.served = []  # the paths asked for, for a failure's message
        self.requested = []  # (monotonic time, path) of each request, for a start-up's timeline
        self.roots = {}  # program name -> pid
        self.first = {}  # program name -> (monotonic time, body)
        self.results = {}  # program name -> queue of (monotonic time, body)
        self.jobs = {}  # program name -> queue of jobs
        self.known_ports = {}  # client port -> program name
        self.failure = None
        self.arrived = threading.Condition()

    def add(self, name, pid):
        self.results[name], self.jobs[name] = queue.Queue(), queue.Queue()
        self.roots[name] = pid

    def program_of(self, client_port):
        """The program whose process tree holds the connection from `client_port`."""
        if client_port not in self.known_ports:
            for name, root in list(self.roots.items()):
                if client_port in tcp_ports_of(root):
                    self.known_ports[client_port] = name
        return self.known_ports.get(client_port)

    def failed(self):
        if self.failure:
            raise BenchFailure(f"the page failed: {self.failure}")

    def wait_first(self, name, timeout):
        """The time and body of the page's first post, or None."""
        with self.arrived:
            self.arrived.wait_for(lambda: name in self.first or self.failure, timeout)
        self.failed()
        return self.first.get(name)

    def run_job(self, name, job, timeout=JOB_TIMEOUT_S):
        """Hands the page a job and waits for its result: (monotonic time, body)."""
        self.jobs[name].put(job)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                return self.results[name].get(timeout=0.5)
            except queue.Empty:
                self.failed()
        raise BenchFailure(f"{name}: no result for {job} within {timeout} s")

    def finish(self, name):
        self.jobs[name].put({"done": True})


class PageHandler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?")[0]
        self.server.served.append(path)
        self.server.requested.append((time.monotonic(), path))
        if path in self.server.files:
            self.reply(200, *self.server.files[path])
        else:
            self.reply(404, b"", "text/plain")

    def do_POST(self):
        received = time.monotonic()
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
        server = self.server
        name = server.program_of(self.client_address[1])
        if name is None:
            print(f"window_bench: ignored {self.path} from a program not under test",
                  file=sys.stderr)
            self.reply(403, b"{}", "application/json")
            return
        if self.path == "/error":
            with server.arrived:
                server.failure = f"{name}: {body.get('error')}"
                server.arrived.notify_all()
            self.reply(200, b"{}", "application/json")
            return
        if self.path == "/first":
            with server.arrived:
                server.first[name] = (received, body)
                server.arrived.notify_all()
        else:
            server.results[name].put((received, body))
        try:
            job = server.jobs[name].get(timeout=600)
        except queue.Empty:
            job = {"done": True}
        self.reply(200, json.dumps(job).encode(), "application/json")


class VirtualDisplay:
    """A private X server on a display number of its own choosing. On a shared machine it may end
    under us (another engineer's clean-up), so it can be started again."""

    def __init__(self):
        self.server = None
        self.start()

    def start(self):
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten",
             "tcp"],
            pass_fds=[write_end],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        os.close(write_end)
        with os.fdopen(read_end) as numbers:
            display = numbers.readline().strip()
        if not display:
            raise BenchFailure("Xvfb did not start")
        self.name = ":" + display

    def ended(self):
        """Xvfb's exit status once it has ended, else None."""
        return self.server.poll()

    def stop(self):
        self.server.terminate()
        self.server.wait(timeout=10)


class Environment(dict):
    """The programs' environment, with the display it names."""

    display = None

    def revive_display(self):
        """Starts the X server again if it has ended; says what happened, or None."""
        status = self.display.ended() if self.display else None
        if status is None:
            return None
        self.display.start()
        self["DISPLAY"] = self.display.name
        return f"Xvfb had ended (status {status}), so another was started"


@contextmanager
def session():
    """A private X server and a clean environment with empty XDG directories for the programs."""
    with tempfile.TemporaryDirectory(prefix="qelvar-window-bench-") as home:
        environment = Environment(
            {k: v for k, v in os.environ.items() if k != "WAYLAND_DISPLAY"}, GDK_BACKEND="x11")
        for variable in ("XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"):
            os.makedirs(f"{home}/{variable}", mode=0o700)
            environment[variable] = f"{home}/{variable}"
        environment.display = VirtualDisplay()
        environment["DISPLAY"] = environment.display.name
        try:
            yield environment, home
        finally:
            environment.display.stop()


def process_stat(pid):
    """The fields of /proc/PID/stat after the command name, or None once it is gone."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    return text[text.rindex(")") + 2 :].split()


def process_tree(root):
    """The pids of `root` and all its descendants, with their start times."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit() and (stat := process_stat(int(entry))):
            children.setdefault(int(stat[1]), []).append(int(entry))
    tree, pending = {}, [root]
    while pending:
        pid = pending.pop()
        if pid not in tree and (stat := process_stat(pid)):
            tree[pid] = int(stat[19])
            pending.extend(children.get(pid, []))
    return tree


def tcp_ports_of(root):
    """The local ports of the IPv4 TCP sockets that `root` and its descendants hold."""
    inodes = set()
    for pid in process_tree(root):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                with contextlib.suppress(OSError):
                    link = os.readlink(f"/proc/{pid}/fd/{fd}")
                    if link.startswith("socket:["):
                        inodes.add(link[8:-1])
        except OSError:
            pass
    ports = set()
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if fields[9] in inodes:
            ports.add(int(fields[1].split(":")[1], 16))
    return ports


def memory_kb(pid):
    """(PSS, private) of a process in kB, from smaps_rollup. PSS splits each shared page among the
    processes that map it, so other programs using the same libraries at the same time lower it a
    little; private memory (USS) is the process's alone."""
    pss = private = 0
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                pss = int(line.split()[1])
            elif line.startswith(("Private_Clean:", "Private_Dirty:")):
                private += int(line.split()[1])
    except OSError:
        pass
    return pss, private


PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024
PRESENT, FILE_OR_SHARED = 1 << 63, 1 << 61
PFN_MASK = (1 << 55) - 1
PRESENT_BYTE = bytes(0x80 <= b for b in range(256)).replace(b"\0", b"0").replace(b"\1", b"1")


def resident_pages(pid, shared):
    """kB of the process's resident private anonymous memory; adds the frame numbers of its other
    resident pages (files, shared memory) to `shared`. Mappings all of whose resident pages are
    private and anonymous are counted from smaps alone: the engine reserves tens of gigabytes of
    address space that /proc/PID/pagemap would walk page by page."""
    private = 0
    try:
        smaps = Path(f"/proc/{pid}/smaps").read_text().splitlines()
        pagemap = open(f"/proc/{pid}/pagemap", "rb")
    except OSError:
        return 0
    with pagemap:
        mapping = rss = None
        for line in smaps + ["end-"]:
            if "-" in line.split(maxsplit=1)[0]:  # a new mapping's header: settle the last one
                if mapping and rss:
                    if anonymous == rss:
                        private += rss
                    else:
                        private += PAGE_KB * frames_of(pagemap, *mapping, shared)
                if line != "end-":
                    mapping = [int(a, 16) for a in line.split(maxsplit=1)[0].split("-")]
                rss = anonymous = 0
            elif line.startswith("Rss:"):
                rss = int(line.split()[1])
            elif line.startswith("Anonymous:"):
                anonymous = int(line.split()[1])
    return private


def frames_of(pagemap, start, end, shared, chunk=8192):
    """Walks one mapping's page table entries: adds the frames of file and shared pages to
    `shared`, returns how many private anonymous pages there are."""
    private = 0
    page = os.sysconf("SC_PAGE_SIZE")
    for at in range(start // page, end // page, chunk):
        pagemap.seek(at * 8)
        data = pagemap.read(min(chunk, end // page - at) * 8)
        if b"1" not in data[7::8].translate(PRESENT_BYTE):
            continue
        for (entry,) in struct.iter_unpack("<Q", data):
            if entry & PRESENT:
                if entry & FILE_OR_SHARED:
                    shared.add(entry & PFN_MASK)
                else:
                    private += 1
    return private


def tree_resident_kb(root):
    """The process tree's resident memory with each page counted once however many processes map
    it: the PSS the tree would have if nothing outside it shared its pages. Unlike PSS it does not
    fall when another program that uses the same libraries happens to run at the same time."""
    shared = set()
    private = sum(resident_pages(pid, shared) for pid in process_tree(root))
    return private + PAGE_KB * len(shared)


def process_name(pid):
    """The program's file name (comm would cut WebKitWebProcess short)."""
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[0].decode().split("/")[-1]
    except (OSError, UnicodeDecodeError):
        return "?"


def stop(process):
    """Ends the program and every process it started, each by its own pid."""
    tree = process_tree(process.pid)
    process.terminate()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=5)
    deadline = time.monotonic() + 5
    for pid, started in tree.items():
        while (stat := process_stat(pid)) and int(stat[19]) == started:
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
            time.sleep(0.02)


def serve(files):
    """The page server, once the port is free: someone may hold it without taking the lock."""
    for _ in range(60):
        try:
            server = PageServer(files)
            break
        except OSError as error:
            if error.errno != errno.EADDRINUSE:
                raise
            time.sleep(0.5)
    else:
        raise BenchFailure("127.0.0.1:1420 stayed busy for 30 s")
    threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
    return server


def thread_cpu_s(pid):
    """CPU time so far of every live thread of a process, in seconds (the scheduler's
    nanoseconds; a thread that has ended is no longer counted, and none end during a job)."""
    total = 0
    with contextlib.suppress(OSError):
        for task in os.listdir(f"/proc/{pid}/task"):
            with contextlib.suppress(OSError, ValueError):
                total += int(Path(f"/proc/{pid}/task/{task}/schedstat").read_text().split()[0])
    return total / 1e9


def cpu_snapshot(pid):
    """CPU time so far, in seconds: the UI thread's, the web process's and the whole tree's."""
    try:
        ui = int(Path(f"/proc/{pid}/task/{pid}/schedstat").read_text().split()[0]) / 1e9
    except OSError:
        ui = 0.0
    web = tree = 0.0
    for member in process_tree(pid):
        seconds = thread_cpu_s(member)
        tree += seconds
        if process_name(member) == "WebKitWebProcess":
            web += seconds
    return ui, web, tree


def check_first(name, expect_shell, first):
    """That the page's first call went through the bridge it was meant to, and was answered."""
    if first.get("shell") != expect_shell:
        raise BenchFailure(f"{name}: window.bridge present = {first.get('shell')}")
    if first.get("value") != EXPECTED_STATUS:
        raise BenchFailure(f"{name}: first answer {first.get('value')}")


class Program:
    """One program under test, started by the driver with its page served by `server`."""

    def __init__(self, server, name, path, expect_shell, environment, log, command=None,
                 first_timeout=60):
        self.server, self.name, self.path = server, name, path
        self.started = started = time.monotonic()
        self.process = subprocess.Popen(command or [path], env=environment,
                                        stdout=subprocess.DEVNULL, stderr=log)
        server.add(name, self.process.pid)
        first = server.wait_first(name, first_timeout)
        if first is None:
            alive = [process_name(pid) for pid in process_tree(self.process.pid)]
            self.stop()
            raise BenchFailure(f"{path}: the page never answered a first call (served "
                               f"{server.served or 'nothing'}; running: {alive})")
        self.startup_ms = (first[0] - started) * 1000
        check_first(path, expect_shell, first[1])

    def memory(self):
        pid = self.process.pid
        by_process = {}
        for member in process_tree(pid):
            name = "UI process" if member == pid else process_name(member)
            pss, private = memory_kb(member)
            pss_sum, private_sum = by_process.get(name, (0, 0))
            by_process[name] = (pss_sum + pss, private_sum + private)
        return {
            "pss_kb": sum(pss for pss, _ in by_process.values()),
            "private_kb": sum(private for _, private in by_process.values()),
            "resident_kb": tree_resident_kb(pid),
            "by_process": by_process,
        }

    def job(self, job):
        """The page's result for `job`, with the wall time and the CPU time (UI thread, tree) it
        took, as the driver sees them."""
        before, started = cpu_snapshot(self.process.pid), time.monotonic()
        _, result = self.server.run_job(self.name, job)
        wall = time.monotonic() - started
        ui, web, tree = (after - earlier for after, earlier in
                         zip(cpu_snapshot(self.process.pid), before))
        return result, wall, {"ui": ui, "web": web, "tree": tree}

    def stop(self):
        if self.name in self.server.jobs:
            self.server.finish(self.name)
        stop(self.process)


@contextmanager
def serving():
    server = serve({"/": (PAGE, "text/html; charset=utf-8")})
    try:
        yield server
    finally:
        server.shutdown()
        server.server_close()


def start_and_memory(path, expect_shell, environment, log):
    """One start of a program alone: the times to the first answered call and to the first painted
    frame, then the tree's memory."""
    with serving() as server:
        frame = FirstFrame(environment["DISPLAY"], PAGE_BACKGROUND)
        frame.start()
        program = None
        try:
            program = Program(server, "program", path, expect_shell, environment, log)
            frame.join(timeout=JOB_TIMEOUT_S)
            if frame.shown is None:
                raise BenchFailure(f"{path}: the page's first frame never showed")
            time.sleep(SETTLE_S)
            return {"startup_ms": program.startup_ms,
                    "first_frame_ms": (frame.shown - program.started) * 1000, **program.memory()}
        finally:
            frame.done.set()
            if program:
                program.stop()


RESTARTS = []  # what went wrong with each run that was started again


def retried(what, environment, attempt_once):
    """attempt_once(), started again once if it does not get through: on a busy machine a start
    now and then stalls for reasons that are not the program's. Each failure is reported."""
    for attempt in (1, 2):
        try:
            return attempt_once()
        except BenchFailure as failure:
            if attempt == 2:
                raise
            text = f"{what}: {failure}"
            revived = isinstance(environment, Environment) and environment.revive_display()
            if revived:
                text += f"; {revived}"
            print(f"window_bench: {text}; starting it again", file=sys.stderr)
            RESTARTS.append(text)


def take_turns(pair, programs, launches, turns, sequential_calls, pipelined_calls, animations,
               animate_ms, environment, log_dir):
    """Both programs of a pair running at once, their pages taking turns: per turn and program,
    the round trips' time per call and CPU per call; per animation, frames per second and CPU."""
    figures = {side: {key: [] for key in ("sequential_us", "pipelined_us", "ui_thread_cpu_us",
                                          "web_cpu_us", "tree_cpu_us", "fps",
                                          "animation_ui_cpu_pct", "animation_tree_cpu_pct")}
               for side in programs}
    for launch in range(launches):
        def launch_once():
            sides = list(programs) if launch % 2 == 0 else list(programs)[::-1]
            results = {side: {key: [] for key in figures[side]} for side in programs}
            with serving() as server, contextlib.ExitStack() as running:
                started = {}
                for side in sides:
                    path, expect_shell = programs[side]
                    log = running.enter_context(
                        open(log_dir / f"turns-{pair}-{launch}-{side}.log", "w"))
                    started[side] = Program(server, side, path, expect_shell, environment, log)
                    running.callback(started[side].stop)
                for side in sides:  # warm-up, not recorded
                    started[side].job({"kind": "sequential", "calls": sequential_calls})
                    started[side].job({"kind": "pipelined", "calls": pipelined_calls})
                for turn in range(turns):
                    order = sides if turn % 2 == 0 else sides[::-1]
                    for side in order:
                        seq, _, seq_cpu = started[side].job(
                            {"kind": "sequential", "calls": sequential_calls})
                        pip, _, pip_cpu = started[side].job(
                            {"kind": "pipelined", "calls": pipelined_calls})
                        for result in (seq, pip):
                            if result.get("value") != EXPECTED_STATUS:
                                raise BenchFailure(f"{pair} {side}: answered {result}")
                        calls = sequential_calls + pipelined_calls
                        into = results[side]
                        into["sequential_us"].append(seq["ms"] * 1000 / sequential_calls)
                        into["pipelined_us"].append(pip["ms"] * 1000 / pipelined_calls)
                        for part in ("ui", "web", "tree"):
                            key = "ui_thread_cpu_us" if part == "ui" else f"{part}_cpu_us"
                            into[key].append((seq_cpu[part] + pip_cpu[part]) * 1e6 / calls)
                for turn in range(animations):
                    for side in (sides if turn % 2 == 0 else sides[::-1]):
                        shown, wall, cpu = started[side].job(
                            {"kind": "animate", "ms": animate_ms})
                        into = results[side]
                        into["fps"].append(shown["frames"] * 1000 / shown["ms"])
                        into["animation_ui_cpu_pct"].append(100 * cpu["ui"] / wall)
                        into["animation_tree_cpu_pct"].append(100 * cpu["tree"] / wall)
            return results

        with port_lock():
            results = retried(f"{pair}, turns, launch {launch}", environment, launch_once)
        for side in programs:
            for key, values in results[side].items():
                figures[side][key] += values
        print(f"window_bench: {pair} turns, launch {launch}: " + "; ".join(
            f"{side} seq {statistics.median(results[side]['sequential_us']):.0f} µs, pip "
            f"{statistics.median(results[side]['pipelined_us']):.0f} µs, UI "
            f"{statistics.median(results[side]['ui_thread_cpu_us']):.1f} µs"
            for side in programs), file=sys.stderr)
    return figures


def memory_summary(runs):
    """Per figure, the list over rounds; by process, the median of each process's PSS and private
    memory."""
    report = {key: [run[key] for run in runs]
              for key in ("startup_ms", "first_frame_ms", "pss_kb", "private_kb", "resident_kb")}
    processes = sorted({p for run in runs for p in run["by_process"]})
    report["by_process_kb"] = {
        process: {
            kind: statistics.median(run["by_process"].get(process, (0, 0))[index] for run in runs)
            for index, kind in enumerate(("pss", "private"))
        }
        for process in processes
    }
    return report


def main():
    options = argparse.ArgumentParser()
    options.add_argument("--pair", nargs=3, action="append", required=True,
                         metavar=("NAME", "APP", "BARE"))
    options.add_argument("--rounds", type=int, default=8, help="start-up and memory rounds")
    options.add_argument("--launches", type=int, default=3, help="launches per pair for turns")
    options.add_argument("--turns", type=int, default=8, help="turns per launch")
    options.add_argument("--sequential-calls", type=int, default=500)
    options.add_argument("--pipelined-calls", type=int, default=2000)
    options.add_argument("--animations", type=int, default=4, help="animations per launch")
    options.add_argument("--animate-ms", type=int, default=1500)
    options.add_argument("--logs", default=None)
    args = options.parse_args()
    enter_private_network()

    pairs = {name: {"ours": (app, True), "bare": (bare, False)} for name, app, bare in args.pair}
    report = {"rounds": args.rounds, "launches": args.launches, "turns": args.turns,
              "sequential_calls": args.sequential_calls, "pipelined_calls": args.pipelined_calls,
              "animations": args.animations, "animate_ms": args.animate_ms, "settle_s": SETTLE_S}
    with session() as (environment, home):
        log_dir = Path(args.logs or home)
        log_dir.mkdir(parents=True, exist_ok=True)

        recorded = {name: {"ours": [], "bare": []} for name in pairs}
        slots = [(pair, side) for pair in pairs for side in ("ours", "bare")]
        for number in range(args.rounds + 1):
            order = slots if number % 2 == 0 else slots[::-1]
            for index in range(0, len(order), 2):
                with port_lock():  # one hold per two runs, so others wait no longer than that
                    for pair, side in order[index : index + 2]:
                        path, expect_shell = pairs[pair][side]

                        def once():
                            with open(log_dir / f"{number:02}-{pair}-{side}.log", "w") as log:
                                return start_and_memory(path, expect_shell, environment, log)

                        run = retried(f"{pair} {side}, round {number}", environment, once)
                        if number > 0:
                            recorded[pair][side].append(run)
                        print(f"window_bench: round {number} {pair} {side}: start "
                              f"{run['startup_ms']:.0f} ms, frame {run['first_frame_ms']:.0f} ms, "
                              f"PSS {run['pss_kb'] / 1024:.1f} MB, "
                              f"each page once {run['resident_kb'] / 1024:.1f} MB",
                              file=sys.stderr)

        for pair, programs in pairs.items():
            turns = take_turns(pair, programs, args.launches, args.turns, args.sequential_calls,
                               args.pipelined_calls, args.animations, args.animate_ms,
                               environment, log_dir)
            report[pair] = {side: {**memory_summary(recorded[pair][side]), **turns[side]}
                            for side in programs}
    report["restarts"] = RESTARTS
    print(json.dumps(report, indent=2))


if __name__ == "__main__":
    try:
        main()
    except BenchFailure as failure:
        sys.exit(f"window_bench: {failure}")
