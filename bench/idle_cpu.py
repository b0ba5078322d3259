#!/usr/bin/env python3
"""What a window costs while nothing happens: the CPU time of the whole process tree (the program
and the engine's processes, utime + stime from /proc) over a stretch of seconds, in each state of
the app's page, with the X server's own CPU beside it (it does the drawing the page asks for).

For a program of kind `app`, one start goes through the states as a user would:
  disconnected   the page shown, its first answers in, nothing touched;
  change         the seconds right after the power control is pressed (Tab, Return): the connect
                 and whatever the page animates for it;
  connected      a while after that, nothing touched;
  covered        the same, with another window over the whole screen (an X desktop without a
                 compositor does not tell the engine that its window cannot be seen).
A program of kind `floor` (the bare program on a static page: the app's built page, styled, with
no script) gives the floor, the same stretches with nothing pressed. Programs take turns, in an
order that reverses from round to round, under one Xvfb. Prints one JSON object: per program and
state, the list over rounds of % of one core, and the X server's.

    idle_cpu.py PAGE_DIR PROBE --program NAME KIND PATH [--program ...] [--rounds N] [--seconds S]

The app's development build loads PAGE_DIR (a built page) from 127.0.0.1:1420, served here; a
release build has it compiled in.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.dont_write_bytecode = True
from release_start import page_files  # noqa: E402
from window_bench import (  # noqa: E402
    BenchFailure, enter_private_network, port_lock, process_name, process_stat, process_tree,
    serve, session, stop)
from xscreen import Screen, near  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
SETTLE_S = 3.0  # after the first answer: the page's start-up calls and pings are done
CHANGE_S = 5.0  # the change's stretch, from the press
AFTER_CHANGE_S = 8.0  # from the press to the connected stretch: "within a few seconds"
OK_GREEN = (0x3D, 0xDC, 0x97)  # the page's colour for a tunnel that is up (src/styles.css)
BUSY_AMBER = (0xF5, 0xB9, 0x4A)  # and for one that is coming up


def cpu_s(pids):
    """CPU time so far of the given processes and of their children that have ended and been
    waited for (utime + stime + cutime + cstime), in seconds: a process of the tree that ends
    during a stretch moves its time to its parent's count instead of taking it away."""
    total = 0
    for pid in pids:
        if stat := process_stat(pid):
            total += sum(int(field) for field in stat[11:15])
    return total / TICK


def measure(root, xserver, seconds):
    """% of one core that the tree of `root` and the X server use over the next `seconds`:
    (tree, X server, {process name: %} of the tree's processes)."""
    tree = list(process_tree(root))
    before = {pid: cpu_s([pid]) for pid in tree}
    server_before, started = cpu_s([xserver]), time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - started
    by_process = {}
    for pid in set(tree) | set(process_tree(root)):
        name = "UI process" if pid == root else process_name(pid)
        used = 100 * (cpu_s([pid]) - before.get(pid, 0)) / wall
        by_process[name] = by_process.get(name, 0) + used
    return (sum(by_process.values()), 100 * (cpu_s([xserver]) - server_before) / wall,
            by_process)


def coloured(screen, colour, step=3):
    """How many of the window's pixels, one in `step` each way, have about this colour."""
    window = screen.top_window()
    if not window:
        return 0
    x, y, width, height = window
    pixels = screen.pixels(x, y, width, height) or []
    return sum(1 for row in range(0, height, step) for pixel in pixels[row * width:(row + 1) * width:step]
               if near(pixel, colour, 24))


def xdotool(environment, *arguments):
    subprocess.run(["xdotool", *arguments], env=environment, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def press_power(environment, screen, output, name):
    """The page's one button, as the keyboard reaches it: a click on the window to focus it
    (on the header, where nothing reacts), then Tab and Return; again until the app says it is
    connecting, as the end-to-end tests do (a press can be lost while the window takes the
    focus). Returns the time of the press that took."""
    for _ in range(10):
        x, y, _, _ = screen.top_window()
        xdotool(environment, "mousemove", str(x + 5), str(y + 5), "click", "1")
        time.sleep(0.1)
        pressed = time.monotonic()
        xdotool(environment, "key", "Tab", "Return")
        while time.monotonic() < pressed + 1.0:
            if "Connecting to server node" in Path(output).read_text():
                return pressed
            time.sleep(0.05)
    raise BenchFailure(f"{name}: the app did not connect when its power control was pressed")


def run_once(name, kind, path, environment, probe, log, seconds):
    with tempfile.TemporaryDirectory(prefix="qelvar-idle-") as scratch:
        mark, output = Path(scratch) / "first", Path(scratch) / "output"
        process = subprocess.Popen(
            [path, *([environment["QELVAR_STATIC_PAGE"]] if kind == "floor" else [])],
            stdout=open(output, "w"), stderr=log,
            env={**environment, "LD_PRELOAD": probe, "QELVAR_FIRST_ANSWER_FILE": str(mark)})
        screen = Screen(environment["DISPLAY"])
        xserver = environment.display.server.pid
        cover = None
        try:
            deadline = time.monotonic() + 60
            while not (mark.exists() and mark.read_text().endswith("\n")) and kind == "app":
                if time.monotonic() > deadline or process.poll() is not None:
                    raise BenchFailure(f"{name}: no answer to the page within 60 s")
                time.sleep(0.05)
            time.sleep(SETTLE_S + (2 if kind == "floor" else 0))
            figures = {"disconnected": measure(process.pid, xserver, seconds)}
            if kind == "app":
                before = coloured(screen, OK_GREEN)
                pressed = press_power(environment, screen, output, name)
                figures["change"] = measure(process.pid, xserver, CHANGE_S)
                time.sleep(max(0.0, pressed + AFTER_CHANGE_S - time.monotonic()))
                after = coloured(screen, OK_GREEN)
                if after < before + 10:  # the ring, the icon and the words turn green
                    raise BenchFailure(f"{name}: the page does not look connected after the "
                                       f"press ({before} then {after} green pixels, sampled)")
                figures["connected"] = measure(process.pid, xserver, seconds)
            cover = subprocess.Popen(["xmessage", "-geometry", "4000x4000+0+0", "cover"],
                                     env=environment, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
            time.sleep(1.0)
            figures["covered"] = measure(process.pid, xserver, seconds)
            return figures
        finally:
            if cover:
                cover.terminate()
                cover.wait(timeout=5)
            screen.close()
            stop(process)


def static_page(page_dir, into):
    """The built page as a picture: its markup and styles, no script, shown disconnected."""
    for path, (body, _) in page_files(page_dir).items():
        if path == "/":
            continue
        target = Path(into) / path.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        if path == "/index.html":
            text = body.decode()
            text = "\n".join(line for line in text.splitlines() if "<script" not in line)
            body = text.replace('data-mode="loading"', 'data-mode="disconnected"').encode()
        target.write_bytes(body)
    return into


def main():
    options = argparse.ArgumentParser()
    options.add_argument("page_dir")
    options.add_argument("probe")
    options.add_argument("--program", nargs=3, action="append", required=True,
                         metavar=("NAME", "KIND", "PATH"))
    options.add_argument("--rounds", type=int, default=2)
    options.add_argument("--seconds", type=float, default=10.0)
    options.add_argument("--logs", default=None)
    args = options.parse_args()
    enter_private_network()

    programs = {name: (kind, path) for name, kind, path in args.program}
    figures = {name: {} for name in programs}
    with session() as (environment, home), tempfile.TemporaryDirectory() as static:
        environment["QELVAR_STATIC_PAGE"] = static_page(args.page_dir, static)
        log_dir = Path(args.logs or home)
        log_dir.mkdir(parents=True, exist_ok=True)
        server = None
        for number in range(args.rounds):
            order = list(programs) if number % 2 == 0 else list(programs)[::-1]
            for name in order:
                kind, path = programs[name]
                with port_lock():
                    server = serve(page_files(args.page_dir))
                    try:
                        with open(log_dir / f"idle-{number:02}-{name}.log", "w") as log:
                            run = run_once(name, kind, path, environment, args.probe, log,
                                           args.seconds)
                    finally:
                        server.shutdown()
                        server.server_close()
                for state, (tree, xserver, by_process) in run.items():
                    entry = figures[name].setdefault(
                        state, {"tree_pct": [], "xserver_pct": [], "by_process_pct": []})
                    entry["tree_pct"].append(tree)
                    entry["xserver_pct"].append(xserver)
                    entry["by_process_pct"].append(by_process)
                print(f"idle_cpu: round {number} {name}: " + ", ".join(
                    f"{state} {tree:.1f} % (X {xserver:.1f} %)"
                    for state, (tree, xserver, _) in run.items()), file=sys.stderr)
    print(json.dumps({"rounds": args.rounds, "seconds": args.seconds, "change_s": CHANGE_S,
                      "after_change_s": AFTER_CHANGE_S, "programs": figures}, indent=2))


if __name__ == "__main__":
    try:
        main()
    except BenchFailure as failure:
        sys.exit(f"idle_cpu: {failure}")
