#!/usr/bin/env python3
"""The UI thread's instructions per round trip, counted by callgrind: the real window against the
bare one of the same backend, on the bench page. Unlike CPU time, the count does not depend on
what else the machine runs, so it shows the UI thread's share of a round trip on a busy machine.
Only the UI process runs under valgrind; counting starts after the page's first answer and stops
after its round trips. Prints one JSON object: per program, instructions per call and by library.

    ui_instructions.py --pair NAME APP BARE [--pair ...] [--calls N] [--logs DIR]
"""

import argparse
import collections
import json
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.dont_write_bytecode = True
from window_bench import (  # noqa: E402
    BenchFailure, Program, enter_private_network, port_lock, serving, session)

def by_library(dump):
    """The dump's instruction total, and the instructions by the library (file name) they ran in,
    read from callgrind's own format: "ob=" names the object of the cost lines that follow; the
    line after a "calls=" line is the callee's inclusive cost, not the caller's own."""
    names, libraries = {}, collections.Counter()
    library, after_call = "?", False
    for line in Path(dump).read_text(errors="replace").splitlines():
        if line.startswith(("ob=", "cob=")):  # a called object's line may name it first
            ident, _, name = line.partition("=")[2].partition(" ")
            if name:
                names[ident] = Path(name).name.split(".so")[0]
            if line.startswith("ob="):
                library = names.get(ident, ident)
        elif line.startswith("calls="):
            after_call = True
        elif line[:1].isdigit() or line[:1] in "+-*":
            if after_call:
                after_call = False
                continue
            fields = line.split()
            if len(fields) >= 2:
                libraries[library] += int(fields[1])
    return sum(libraries.values()), libraries


def count_once(program, expect_shell, environment, log, calls, scratch):
    """Instructions of the UI thread per call, in all and by library."""
    valgrind = ["valgrind", "--tool=callgrind", "--instr-atstart=no", "--separate-threads=yes",
                f"--callgrind-out-file={scratch}/callgrind.%p", program]
    with serving() as server:
        started = Program(server, "program", program, expect_shell, environment, log,
                          command=valgrind, first_timeout=600)
        try:
            pid = str(started.process.pid)
            subprocess.run(["callgrind_control", "--instr=on", pid], check=True,
                           capture_output=True)
            for kind in ("sequential", "pipelined"):
                server.run_job("program", {"kind": kind, "calls": calls}, timeout=1200)
            for command in ("--instr=off", "--dump"):
                subprocess.run(["callgrind_control", command, pid], check=True,
                               capture_output=True)
            dump = Path(scratch) / f"callgrind.{pid}.1-01"  # the first dump, thread 1
            if not dump.exists():
                raise BenchFailure(f"{program}: callgrind wrote no dump of the UI thread")
            total, libraries = by_library(dump)
        finally:
            started.stop()
    all_calls = 2 * calls
    return {"per_call": total / all_calls,
            "by_library": {name: count / all_calls for name, count in libraries.most_common()}}


def main():
    options = argparse.ArgumentParser()
    options.add_argument("--pair", nargs=3, action="append", required=True,
                         metavar=("NAME", "APP", "BARE"))
    options.add_argument("--calls", type=int, default=2000)
    options.add_argument("--logs", default=None)
    args = options.parse_args()
    enter_private_network()

    report = {"calls": args.calls}
    with session() as (environment, home), tempfile.TemporaryDirectory() as scratch:
        log_dir = Path(args.logs or home)
        log_dir.mkdir(parents=True, exist_ok=True)
        for name, app, bare in args.pair:
            report[name] = {}
            for side, program, expect_shell in (("ours", app, True), ("bare", bare, False)):
                with port_lock(), open(log_dir / f"{name}-{side}.log", "w") as log:
                    report[name][side] = count_once(program, expect_shell, environment, log,
                                                    args.calls, scratch)
                print(f"ui_instructions: {name} {side}: {report[name][side]['per_call']:,.0f} "
                      "per call", file=sys.stderr)
    print(json.dumps(report, indent=2))


if __name__ == "__main__":
    try:
        main()
    except BenchFailure as failure:
        sys.exit(f"ui_instructions: {failure}")
