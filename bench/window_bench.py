#!/usr/bin/env python3
"""The real window against the bare one of the same backend, both under one Xvfb on the same page
(bench/page.html): time from process start to the page's first answered call; the whole process
tree's memory two seconds later (PSS, private, and resident with each page counted once); sequential
and pipelined get_vpn_status round trips timed by the page, with the CPU time they cost the UI
thread and the whole tree; then the frames per second of the app's spinning and breathing rings,
with the CPU they cost.

    window_bench.py --pair NAME APP BARE [--pair NAME APP BARE ...] [--runs N] [--calls N]
                    [--warmup N] [--animate-ms MS] [--logs DIR]

Every program of every pair runs once per round, in an order that reverses from one round to the
next (ABBA over all of them), so that load from elsewhere falls on all alike. The first round is
not recorded: it pays for cold file caches. As root the script runs in a network namespace of its
own, with a 127.0.0.1:1420 of its own; otherwise each pair of runs holds
/tmp/qelvar-port-1420.lock while it serves 127.0.0.1:1420, and only then. A run that stalls is
started again once and reported. Prints one JSON object.
"""

import argparse
import contextlib
import errno
import json
import os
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

PAGE = (Path(__file__).parent / "page.html").read_bytes()
ADDRESS = ("127.0.0.1", 1420)
SETTLE_S = 2.0  # memory is read this long after the first answer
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
    """Serves files by path and takes what the page posts back: each POST path is an event with
    its arrival time and body. The answer to /first (the plan) is held until the driver has read
    the memory figures, so the page stays idle meanwhile."""

    allow_reuse_address = True
    daemon_threads = True

    def __init__(self, files):
        super().__init__(ADDRESS, PageHandler)
        self.files = files  # path -> (bytes, content type)
        self.posted = {}  # path -> (monotonic time, body)
        self.arrived = threading.Condition()
        self.release = threading.Event()
        self.plan = {}
        self.root = None  # the pid of the program under test, once started
        self.served = []  # the paths asked for, for a failure's message

    def from_root(self, client_port):
        """Whether the connection from `client_port` belongs to the program under test. Another
        engineer's window that loads this address without taking the lock must not count."""
        return self.root is not None and client_port in tcp_ports_of(self.root)

    def wait_for(self, path, timeout):
        with self.arrived:
            if not self.arrived.wait_for(lambda: path in self.posted or "/error" in self.posted,
                                         timeout):
                return None
        if "/error" in self.posted:
            raise BenchFailure(f"the page failed: {self.posted['/error'][1]}")
        return self.posted[path]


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
        if path in self.server.files:
            self.reply(200, *self.server.files[path])
        else:
            self.reply(404, b"", "text/plain")

    def do_POST(self):
        received = time.monotonic()
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
        server = self.server
        if not server.from_root(self.client_address[1]):
            print(f"window_bench: ignored {self.path} from a program not under test",
                  file=sys.stderr)
            self.reply(403, b"{}", "application/json")
            return
        with server.arrived:
            server.posted[self.path] = (received, body)
            server.arrived.notify_all()
        answer = {}
        if self.path == "/first":
            server.release.wait(timeout=60)
            answer = server.plan
        self.reply(200, json.dumps(answer).encode(), "application/json")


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


def cpu_snapshot(pid):
    """CPU time so far, in seconds: the UI thread's (the scheduler's nanoseconds) and the whole
    process tree's (user + system clock ticks, threads that have ended included)."""
    try:
        ui = int(Path(f"/proc/{pid}/task/{pid}/schedstat").read_text().split()[0]) / 1e9
    except OSError:
        ui = 0.0
    tree = 0
    for p in process_tree(pid):
        if stat := process_stat(p):
            tree += int(stat[11]) + int(stat[12])
    return ui, tree / TICK


def cpu_since(pid, before):
    return [after - earlier for after, earlier in zip(cpu_snapshot(pid), before)]


def run_once(program, environment, log, plan):
    """One start of `program` (the caller holds the port): start-up time, memory, then what `plan`
    asks the page for (round trips, animation) with the CPU time each took."""
    server = serve({"/": (PAGE, "text/html; charset=utf-8")})
    process = None
    run = {}
    try:
        started = time.monotonic()
        process = subprocess.Popen([program], env=environment, stdout=subprocess.DEVNULL,
                                   stderr=log)
        server.root = process.pid
        first = server.wait_for("/first", 60)
        if first is None:
            alive = [process_name(pid) for pid in process_tree(process.pid)]
            raise BenchFailure(f"{program}: the page never answered a first call (served "
                               f"{server.served or 'nothing'}; running: {alive})")
        run["startup_ms"] = (first[0] - started) * 1000
        run["first"] = first[1]
        time.sleep(SETTLE_S)
        run["memory"] = {
            pid: ("UI process" if pid == process.pid else process_name(pid), *memory_kb(pid))
            for pid in process_tree(process.pid)
        }
        run["resident_kb"] = tree_resident_kb(process.pid)
        before = cpu_snapshot(process.pid)
        server.plan = plan
        server.release.set()
        if plan.get("calls"):
            result = server.wait_for("/result", 180)
            if result is None:
                raise BenchFailure(f"{program}: the page never posted its round trips")
            run["result"] = result[1]
            run["roundtrip_cpu_s"] = cpu_since(process.pid, before)
        if plan.get("animate_ms"):
            if server.wait_for("/animating", 60) is None:
                raise BenchFailure(f"{program}: the page never started its animation")
            before = cpu_snapshot(process.pid)
            animated = server.wait_for("/animated", 60)
            if animated is None:
                raise BenchFailure(f"{program}: the page never ended its animation")
            run["animation"] = animated[1]
            run["animation_cpu_s"] = cpu_since(process.pid, before)
    finally:
        server.release.set()
        if process:
            stop(process)
        server.shutdown()
        server.server_close()
    return run


RESTARTS = []  # what went wrong with each run that was started again


def run_retried(program, environment, log_path, plan):
    """run_once, started again once if the program does not get through it: on a busy machine a
    start now and then stalls for reasons that are not the program's. Each failure is reported."""
    for attempt in (1, 2):
        with open(log_path, "w") as log:
            try:
                return run_once(program, environment, log, plan)
            except BenchFailure as failure:
                if attempt == 2:
                    raise
                what = str(failure)
                revived = isinstance(environment, Environment) and environment.revive_display()
                if revived:
                    what += f"; {revived}"
                print(f"window_bench: {what}; starting it again", file=sys.stderr)
                RESTARTS.append(what)


def check_first(name, expect_shell, first):
    """That the page's first call went through the bridge it was meant to, and was answered."""
    if first.get("shell") != expect_shell:
        raise BenchFailure(f"{name}: window.bridge present = {first.get('shell')}")
    if first.get("value") != EXPECTED_STATUS:
        raise BenchFailure(f"{name}: first answer {first.get('value')}")


def figures_of(name, expect_shell, run):
    """One run's figures, after checking it went through the bridge it was meant to."""
    check_first(name, expect_shell, run["first"])
    by_process = {}
    for process, pss, private in run["memory"].values():
        pss_sum, private_sum = by_process.get(process, (0, 0))
        by_process[process] = (pss_sum + pss, private_sum + private)
    figures = {
        "startup_ms": run["startup_ms"],
        "pss_kb": sum(pss for pss, _ in by_process.values()),
        "private_kb": sum(private for _, private in by_process.values()),
        "resident_kb": run["resident_kb"],
        "by_process": by_process,
    }
    if result := run.get("result"):
        if result["calls"] <= 0 or any(v != EXPECTED_STATUS for v in result["values"]):
            raise BenchFailure(f"{name}: round trips failed: {result}")
        all_calls = 2 * (result["calls"] + result["warmup"])
        ui_s, tree_s = run["roundtrip_cpu_s"]
        figures.update(
            sequential_us=result["sequential_ms"] * 1000 / result["calls"],
            pipelined_us=result["pipelined_ms"] * 1000 / result["calls"],
            ui_thread_cpu_us=ui_s * 1e6 / all_calls,
            tree_cpu_us=tree_s * 1e6 / all_calls,
        )
    if animation := run.get("animation"):
        seconds = animation["ms"] / 1000
        ui_s, tree_s = run["animation_cpu_s"]
        figures.update(
            fps=animation["frames"] / seconds,
            animation_ui_cpu_pct=100 * ui_s / seconds,
            animation_tree_cpu_pct=100 * tree_s / seconds,
        )
    return figures


def summary(runs):
    """Per figure, the list over runs; by process, the median of each process's PSS and private
    memory."""
    report = {}
    for key in ("startup_ms", "pss_kb", "private_kb", "resident_kb", "sequential_us",
                "pipelined_us", "ui_thread_cpu_us", "tree_cpu_us", "fps", "animation_ui_cpu_pct",
                "animation_tree_cpu_pct"):
        report[key] = [run[key] for run in runs if key in run]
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
    options.add_argument("--runs", type=int, default=8)
    options.add_argument("--calls", type=int, default=5000)
    options.add_argument("--warmup", type=int, default=500)
    options.add_argument("--animate-ms", type=int, default=2000)
    options.add_argument("--logs", default=None)
    args = options.parse_args()
    enter_private_network()

    plan = {"calls": args.calls, "warmup": args.warmup, "animate_ms": args.animate_ms}
    pairs = {name: {"ours": (app, True), "bare": (bare, False)} for name, app, bare in args.pair}
    recorded = {name: {"ours": [], "bare": []} for name in pairs}

    with session() as (environment, home):
        log_dir = Path(args.logs or home)
        log_dir.mkdir(parents=True, exist_ok=True)
        slots = [(pair, side) for pair in pairs for side in ("ours", "bare")]
        for number in range(args.runs + 1):
            order = slots if number % 2 == 0 else slots[::-1]
            for index in range(0, len(order), 2):
                runs = []
                with port_lock():  # one hold per two runs, so others wait no longer than that
                    for pair, side in order[index : index + 2]:
                        program, expect_shell = pairs[pair][side]
                        log = log_dir / f"{number:02}-{pair}-{side}.log"
                        runs.append((pair, side, expect_shell,
                                     run_retried(program, environment, log, plan)))
                for pair, side, expect_shell, run in runs:
                    figures = figures_of(f"{pair} {side}", expect_shell, run)
                    if number > 0:
                        recorded[pair][side].append(figures)
                    shown = {k: v for k, v in figures.items() if k != "by_process"}
                    print(f"window_bench: round {number} {pair} {side}: "
                          + ", ".join(f"{k} {v:.1f}" for k, v in shown.items()),
                          file=sys.stderr)

    report = {"calls": args.calls, "warmup": args.warmup, "settle_s": SETTLE_S,
              "animate_ms": args.animate_ms, "runs": args.runs, "restarts": RESTARTS}
    for pair, sides in recorded.items():
        report[pair] = {side: summary(runs) for side, runs in sides.items()}
    print(json.dumps(report, indent=2))


if __name__ == "__main__":
    try:
        main()
    except BenchFailure as failure:
        sys.exit(f"window_bench: {failure}")
