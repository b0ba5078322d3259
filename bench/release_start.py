#!/usr/bin/env python3
"""Start-up of the release build against the development build and the bare program, on the same
page: the page as Vite builds it, compiled into the release binary, served to the development
build by its page server (here, this script on 127.0.0.1:1420), and served by the bare program
from the same files through a URI scheme of its own with the release page's headers. Two times
from process start: the first answer the UI process hands the page (written by
bench/first_answer_probe, preloaded into all three), and the first painted frame (the first time
the X server shows the page's background colour where the window's bottom left corner is, read
from the X server every two milliseconds). Runs go round under one Xvfb, each round in another of
the programs' orders; the first round is not recorded. Prints one JSON object, with the timeline
of each program's last start (load asked for, requests, answers) in milliseconds from its start.

    release_start.py DEV RELEASE BARE PROBE PAGE_DIR [--runs N] [--logs DIR]
"""

import argparse
import itertools
import json
import mimetypes
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.dont_write_bytecode = True
from window_bench import (  # noqa: E402
    BenchFailure, enter_private_network, port_lock, serve, session, stop)
from xscreen import FirstFrame  # noqa: E402

PAGE_BACKGROUND = (0x0A, 0x0E, 0x16)  # --bg in src/styles.css
TIMEOUT_S = 60


def page_files(directory):
    """Every file of the built page by its URL path, "/" being index.html."""
    files = {}
    for path in Path(directory).rglob("*"):
        if path.is_file():
            kind = mimetypes.guess_type(path.name)[0] or "application/octet-stream"
            if kind.startswith("text/") or kind.endswith("javascript"):
                kind += "; charset=utf-8"
            files["/" + path.relative_to(directory).as_posix()] = (path.read_bytes(), kind)
    files["/"] = files["/index.html"]
    return files


def start_once(program, arguments, environment, probe, log, files):
    """Milliseconds from process start to the first answer and to the first painted frame, and
    the start's timeline."""
    with tempfile.TemporaryDirectory(prefix="qelvar-first-answer-") as scratch:
        mark, timeline = Path(scratch) / "first", Path(scratch) / "timeline"
        server = serve(files)
        process = None
        frame = FirstFrame(environment["DISPLAY"], PAGE_BACKGROUND)
        try:
            started = time.monotonic()
            frame.start()
            process = subprocess.Popen(
                [program, *arguments], stdout=subprocess.DEVNULL, stderr=log,
                env={**environment, "LD_PRELOAD": probe, "QELVAR_FIRST_ANSWER_FILE": str(mark),
                     "QELVAR_TIMELINE_FILE": str(timeline)})
            deadline = started + TIMEOUT_S
            while not (mark.exists() and mark.read_text().endswith("\n")) or frame.is_alive():
                if time.monotonic() > deadline or process.poll() is not None:
                    raise BenchFailure(f"{program}: no answer or no frame within {TIMEOUT_S} s")
                time.sleep(0.005)
            steps = []
            if timeline.exists():
                for line in timeline.read_text().splitlines():
                    at, step, *detail = line.split(" ", 2)
                    steps.append([round((float(at) - started) * 1000, 1), step, *detail])
            steps += [[round((at - started) * 1000, 1), "http_request", path]
                      for at, path in server.requested]
            return {"first_answer_ms": (float(mark.read_text()) - started) * 1000,
                    "first_frame_ms": (frame.shown - started) * 1000,
                    "timeline": sorted(steps)}
        finally:
            frame.done.set()
            if process:
                stop(process)
            server.shutdown()
            server.server_close()


def main():
    options = argparse.ArgumentParser()
    options.add_argument("dev")
    options.add_argument("release")
    options.add_argument("bare")
    options.add_argument("probe")
    options.add_argument("page_dir")
    options.add_argument("--runs", type=int, default=16)
    options.add_argument("--logs", default=None)
    args = options.parse_args()
    enter_private_network()

    programs = {"development": (args.dev, []), "release": (args.release, []),
                "bare": (args.bare, [str(Path(args.page_dir).resolve())])}
    files = page_files(args.page_dir)
    figures = {name: {"first_answer_ms": [], "first_frame_ms": []} for name in programs}
    timelines = {}
    with session() as (environment, home):
        log_dir = Path(args.logs or home)
        log_dir.mkdir(parents=True, exist_ok=True)
        # Every order of the three in turn, so that each takes each place in a round (after which
        # program, first or last) as often as the others.
        orders = list(itertools.permutations(programs))
        for number in range(args.runs + 1):
            order = orders[number % len(orders)]
            with port_lock():
                for name in order:
                    program, arguments = programs[name]
                    with open(log_dir / f"{number:02}-{name}.log", "w") as log:
                        run = start_once(program, arguments, environment, args.probe, log, files)
                    if number > 0:
                        for key in figures[name]:
                            figures[name][key].append(run[key])
                    timelines[name] = run["timeline"]
                    print(f"release_start: round {number} {name}: first answer "
                          f"{run['first_answer_ms']:.0f} ms, first frame "
                          f"{run['first_frame_ms']:.0f} ms", file=sys.stderr)
    print(json.dumps({"startup": figures, "runs": args.runs, "timelines": timelines}, indent=2))


if __name__ == "__main__":
    try:
        main()
    except BenchFailure as failure:
        sys.exit(f"release_start: {failure}")
