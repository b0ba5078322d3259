#!/usr/bin/env python3
"""The real window against the bare one, both under one Xvfb on the same page: time from process
start to the page's first answered call, PSS of the whole process tree two seconds later, then
sequential and pipelined get_vpn_status round trips timed by the page, with the CPU time they
cost the UI thread and the whole tree. Runs alternate between the two programs (ABBA). Prints one
JSON object.

    window_bench.py APP BARE [--runs N] [--roundtrip-runs N] [--calls N] [--logs DIR]

Each pair of runs holds /tmp/qelvar-port-1420.lock while it serves 127.0.0.1:1420, and only then.
"""

import argparse
import errno
import json
import os
import signal
import statistics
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
from harness import page_port as port_lock  # noqa: E402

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


class BenchFailure(Exception):
    pass


class PageServer(ThreadingHTTPServer):
    """Serves the page and takes what it posts back. The answer to /first is held until the driver
    has read the memory figures, so the page stays idle meanwhile."""

    allow_reuse_address = True
    daemon_threads = True

    def __init__(self):
        super().__init__(ADDRESS, PageHandler)
        self.first = threading.Event()
        self.first_at = None
        self.first_body = None
        self.release = threading.Event()
        self.plan = {"calls": 0}
        self.result = threading.Event()
        self.result_body = None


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
        if self.path == "/":
            self.reply(200, PAGE, "text/html; charset=utf-8")
        else:
            self.reply(404, b"", "text/plain")

    def do_POST(self):
        received = time.monotonic()
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
        server = self.server
        if self.path == "/first":
            server.first_at, server.first_body = received, body
            server.first.set()
            server.release.wait(timeout=60)
            answer = server.plan
        else:  # /result, /error
            server.result_body = {"path": self.path, **body}
            server.result.set()
            answer = {}
        self.reply(200, json.dumps(answer).encode(), "application/json")


@contextmanager
def xvfb():
    """A private X server on a display number of its own choosing."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
        pass_fds=[write_end],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    os.close(write_end)
    try:
        with os.fdopen(read_end) as numbers:
            display = numbers.readline().strip()
        if not display:
            raise BenchFailure("Xvfb did not start")
        yield ":" + display
    finally:
        server.terminate()
        server.wait(timeout=10)


def process_stat(pid):
    """(ppid, start time) of a process, or None once it is gone."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2 :].split()
    return int(fields[1]), int(fields[19])


def process_tree(root):
    """The pids of `root` and all its descendants, with their start times."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit() and (stat := process_stat(int(entry))):
            children.setdefault(stat[0], []).append((int(entry), stat[1]))
    tree, pending = {}, [root]
    while pending:
        pid = pending.pop()
        if pid not in tree and (stat := process_stat(pid)):
            tree[pid] = stat[1]
            pending.extend(child for child, _ in children.get(pid, []))
    return tree


def pss_kb(pid):
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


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
        while (stat := process_stat(pid)) and stat[1] == started:
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
            time.sleep(0.02)


def serve_page():
    """The page server, once the port is free: someone may hold it without taking the lock."""
    for _ in range(60):
        try:
            return PageServer()
        except OSError as error:
            if error.errno != errno.EADDRINUSE:
                raise
            time.sleep(0.5)
    raise BenchFailure("127.0.0.1:1420 stayed busy for 30 s")


def cpu_ticks(path):
    """utime + stime of a process or thread, in clock ticks; 0 once it is gone."""
    try:
        text = Path(path).read_text()
    except OSError:
        return 0
    fields = text[text.rindex(")") + 2 :].split()
    return int(fields[11]) + int(fields[12])


def cpu_snapshot(pid):
    """CPU time so far, in seconds, of the UI thread and of the whole process tree."""
    tick = os.sysconf("SC_CLK_TCK")
    ui = cpu_ticks(f"/proc/{pid}/task/{pid}/stat")
    tree = sum(cpu_ticks(f"/proc/{p}/stat") for p in process_tree(pid))
    return ui / tick, tree / tick


def run_once(program, environment, log, calls, warmup):
    """One start of `program` (the caller holds the port): start-up time, memory, and when
    calls > 0 the round trips, with the CPU time they took."""
    server = serve_page()
    serving = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
    serving.start()
    process = None
    run = {"first": None, "result": None}
    try:
        started = time.monotonic()
        process = subprocess.Popen(
            [program], env=environment, stdout=subprocess.DEVNULL, stderr=log
        )
        if not server.first.wait(timeout=60):
            raise BenchFailure(f"{program}: the page never answered a first call")
        run["startup_ms"] = (server.first_at - started) * 1000
        run["first"] = server.first_body
        time.sleep(SETTLE_S)
        run["memory"] = {
            pid: ("UI process" if pid == process.pid else process_name(pid), pss_kb(pid))
            for pid in process_tree(process.pid)
        }
        cpu_before = cpu_snapshot(process.pid)
        server.plan = {"calls": calls, "warmup": warmup}
        server.release.set()
        if calls:
            if not server.result.wait(timeout=180):
                raise BenchFailure(f"{program}: the page never posted its round trips")
            run["result"] = server.result_body
            cpu_after = cpu_snapshot(process.pid)
            run["cpu_s"] = [after - before for after, before in zip(cpu_after, cpu_before)]
    finally:
        server.release.set()
        if process:
            stop(process)
        server.shutdown()
        server.server_close()
    return run


def checked(name, expect_shell, run):
    """The run's round-trip figures, after checking it went through the bridge it was meant to."""
    first, result = run["first"], run["result"]
    if first.get("shell") != expect_shell:
        raise BenchFailure(f"{name}: window.bridge present = {first.get('shell')}")
    if first.get("value") != EXPECTED_STATUS:
        raise BenchFailure(f"{name}: first answer {first.get('value')}")
    if result is None:
        return None
    if result["path"] != "/result" or any(v != EXPECTED_STATUS for v in result["values"]):
        raise BenchFailure(f"{name}: round trips failed: {result}")
    per_call_us = lambda ms: ms * 1000 / result["calls"]
    all_calls = 2 * (result["calls"] + result["warmup"])
    ui_s, tree_s = run["cpu_s"]
    return {
        "sequential_us": per_call_us(result["sequential_ms"]),
        "pipelined_us": per_call_us(result["pipelined_ms"]),
        "ui_thread_cpu_us": ui_s * 1e6 / all_calls,
        "tree_cpu_us": tree_s * 1e6 / all_calls,
    }


def main():
    options = argparse.ArgumentParser()
    options.add_argument("app")
    options.add_argument("bare")
    options.add_argument("--runs", type=int, default=10)
    options.add_argument("--roundtrip-runs", type=int, default=10)
    options.add_argument("--calls", type=int, default=5000)
    options.add_argument("--warmup", type=int, default=500)
    options.add_argument("--logs", default=None)
    args = options.parse_args()

    programs = {"ours": (args.app, True), "bare": (args.bare, False)}
    figures = {name: {"startup_ms": [], "pss_kb": [], "by_process": [], "roundtrip": []}
               for name in programs}

    with tempfile.TemporaryDirectory(prefix="qelvar-window-bench-") as home, xvfb() as display:
        environment = {k: v for k, v in os.environ.items() if k != "WAYLAND_DISPLAY"}
        environment.update(DISPLAY=display, GDK_BACKEND="x11")
        for variable in ("XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"):
            os.makedirs(f"{home}/{variable}", mode=0o700)
            environment[variable] = f"{home}/{variable}"
        log_dir = Path(args.logs or home)
        log_dir.mkdir(parents=True, exist_ok=True)

        # Pairs in ABBA order, each pair under one hold of the port. The first pair is not
        # recorded: the first starts pay for cold file caches.
        pairs = [(["ours", "bare"], False, False)]
        for number in range(args.runs):
            order = ["ours", "bare"] if number % 2 == 0 else ["bare", "ours"]
            pairs.append((order, True, number < args.roundtrip_runs))

        for number, (order, recorded, roundtrip) in enumerate(pairs):
            with port_lock():
                runs = {}
                for name in order:
                    with open(log_dir / f"{number:02}-{name}.log", "w") as log:
                        runs[name] = run_once(programs[name][0], environment, log,
                                              args.calls if roundtrip else 0, args.warmup)
            for name, run in runs.items():
                trips = checked(name, programs[name][1], run)
                if not recorded:
                    continue
                data = figures[name]
                data["startup_ms"].append(run["startup_ms"])
                data["pss_kb"].append(sum(kb for _, kb in run["memory"].values()))
                by_process = {}
                for process, kb in run["memory"].values():
                    by_process[process] = by_process.get(process, 0) + kb
                data["by_process"].append(by_process)
                if trips:
                    data["roundtrip"].append(trips)
                print(f"window_bench: pair {number} {name}: start {run['startup_ms']:.0f} ms, "
                      f"{data['pss_kb'][-1] / 1024:.0f} MB, "
                      + ", ".join(f"{k} {v:.1f}" for k, v in (trips or {}).items()),
                      file=sys.stderr)

    report = {"calls": args.calls, "settle_s": SETTLE_S}
    for name, data in figures.items():
        median_by_process = {
            process: statistics.median(run.get(process, 0) for run in data["by_process"])
            for process in sorted({p for run in data["by_process"] for p in run})
        }
        report[name] = {
            "startup_ms": data["startup_ms"],
            "pss_kb": data["pss_kb"],
            "pss_kb_by_process": median_by_process,
            **{key: [trip[key] for trip in data["roundtrip"]]
               for key in ("sequential_us", "pipelined_us", "ui_thread_cpu_us", "tree_cpu_us")},
        }
    print(json.dumps(report, indent=2))


if __name__ == "__main__":
    try:
        main()
    except BenchFailure as failure:
        sys.exit(f"window_bench: {failure}")
