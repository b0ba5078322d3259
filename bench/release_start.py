#!/usr/bin/env python3
"""Start-up of the release build against the development build, on the same page: the page as Vite
builds it, compiled into the release binary and served by the development build's page server
(here, this script on 127.0.0.1:1420). The time is from process start to the first answer the UI
process hands the page, written by bench/first_answer_probe preloaded into both. Runs alternate
(ABBA) under one Xvfb; the first pair is not recorded. Prints one JSON object.

    release_start.py DEV RELEASE PROBE PAGE_DIR [--runs N] [--logs DIR]
"""

import argparse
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


def start_once(program, environment, probe, log, files):
    """Milliseconds from process start to the first answer to the page."""
    with tempfile.TemporaryDirectory(prefix="qelvar-first-answer-") as scratch:
        mark = Path(scratch) / "first"
        server = serve(files)
        process = None
        try:
            started = time.monotonic()
            process = subprocess.Popen(
                [program], stdout=subprocess.DEVNULL, stderr=log,
                env={**environment, "LD_PRELOAD": probe, "QELVAR_FIRST_ANSWER_FILE": str(mark)})
            deadline = started + 60
            while not (mark.exists() and mark.read_text().endswith("\n")):
                if time.monotonic() > deadline or process.poll() is not None:
                    raise BenchFailure(f"{program}: no answer to the page within 60 s")
                time.sleep(0.005)
            return (float(mark.read_text()) - started) * 1000
        finally:
            if process:
                stop(process)
            server.shutdown()
            server.server_close()


def main():
    options = argparse.ArgumentParser()
    options.add_argument("dev")
    options.add_argument("release")
    options.add_argument("probe")
    options.add_argument("page_dir")
    options.add_argument("--runs", type=int, default=16)
    options.add_argument("--logs", default=None)
    args = options.parse_args()
    enter_private_network()

    programs = {"development": args.dev, "release": args.release}
    files = page_files(args.page_dir)
    figures = {name: [] for name in programs}
    with session() as (environment, home):
        log_dir = Path(args.logs or home)
        log_dir.mkdir(parents=True, exist_ok=True)
        for number in range(args.runs + 1):
            order = list(programs) if number % 2 == 0 else list(programs)[::-1]
            with port_lock():
                for name in order:
                    with open(log_dir / f"{number:02}-{name}.log", "w") as log:
                        ms = start_once(programs[name], environment, args.probe, log, files)
                    if number > 0:
                        figures[name].append(ms)
                    print(f"release_start: round {number} {name}: {ms:.0f} ms", file=sys.stderr)
    print(json.dumps({"startup_ms": figures, "runs": args.runs}, indent=2))


if __name__ == "__main__":
    try:
        main()
    except BenchFailure as failure:
        sys.exit(f"release_start: {failure}")
