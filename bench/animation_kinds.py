#!/usr/bin/env python3
"""What each kind of CSS animation costs the engine with accelerated compositing off (the app's
setting, which the bare program shares): one page per kind, each with one element animated for
ever, shown by the bare program of each backend (served through its URI scheme); the CPU of its
whole process tree and of the X server over a few seconds. Kinds take turns, the order reversing
from round to round. Prints one JSON object: per backend and kind, the list over rounds of % of
one core (tree, X server).

    animation_kinds.py --bare NAME PATH [--bare NAME PATH] [--rounds N] [--seconds S]
"""

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.dont_write_bytecode = True
from idle_cpu import measure  # noqa: E402
from window_bench import BenchFailure, session, stop  # noqa: E402

SETTLE_S = 6.0  # from the start: the engine's own start-up work is over

# The page around every kind: the app's background, and a box of the power control's size in the
# middle, where the app's rings are.
PAGE = """<!doctype html><html><head><meta charset="utf-8"><link rel="stylesheet" href="/kind.css">
</head><body><div class="stage"><div class="power"><div class="moving"></div></div></div></body>
</html>"""
BASE = """
body { margin: 0; height: 100vh; display: grid; place-items: center; background: #0a0e16; }
.power { position: relative; width: 124px; height: 124px; border-radius: 50%;
  background: radial-gradient(circle at 50% 30%, #283150, #141a2a 72%); }
.moving { position: absolute; inset: -9px; border: 2px solid #3ddc97; border-radius: 50%; }
"""
SHADOWS = """
.power { box-shadow: inset 0 1px 0 rgba(255, 255, 255, 0.08), 0 14px 30px rgba(0, 0, 0, 0.45),
  0 0 0 7px rgba(61, 220, 151, 0.12), 0 0 44px rgba(61, 220, 151, 0.22); }
"""
KINDS = {
    "static": "",
    "transform: rotate (the connecting ring)":
        ".moving { border-color: #3ddc97 transparent transparent; animation: a 0.9s linear "
        "infinite } @keyframes a { to { transform: rotate(1turn) } }",
    "transform: scale + opacity (the connected ring)":
        ".moving { animation: a 2.6s ease-out infinite } @keyframes a { 0% { transform: scale(1); "
        "opacity: 0.9 } 100% { transform: scale(1.16); opacity: 0 } }",
    "the same over the control's box shadows (the app's case)": SHADOWS +
        ".moving { animation: a 2.6s ease-out infinite } @keyframes a { 0% { transform: scale(1); "
        "opacity: 0.9 } 100% { transform: scale(1.16); opacity: 0 } }",
    "opacity":
        ".moving { animation: a 2.6s ease-out infinite alternate } "
        "@keyframes a { to { opacity: 0.1 } }",
    "box-shadow (a glow that pulses)":
        ".moving { animation: a 2.6s ease-out infinite alternate } @keyframes a { from { "
        "box-shadow: 0 0 4px #3ddc97 } to { box-shadow: 0 0 30px #3ddc97 } }",
    "filter: drop-shadow":
        ".moving { animation: a 2.6s ease-out infinite alternate } @keyframes a { from { "
        "filter: drop-shadow(0 0 2px #3ddc97) } to { filter: drop-shadow(0 0 14px #3ddc97) } }",
    "transform: rotate, a full-window layer":
        ".moving { position: fixed; inset: 0; border: 0; border-radius: 0; background: "
        "radial-gradient(#1d2a40, #0a0e16); animation: a 9s linear infinite } "
        "@keyframes a { to { transform: rotate(1turn) scale(2) } }",
    "transform: rotate in steps(4) (four frames a turn)":
        ".moving { border-color: #3ddc97 transparent transparent; animation: a 0.9s steps(4) "
        "infinite } @keyframes a { to { transform: rotate(1turn) } }",
    "transform: scale + opacity, run twice, then held (fill forwards)":
        ".moving { animation: a 0.5s ease-out 2 forwards } @keyframes a { 0% { transform: "
        "scale(1); opacity: 0.9 } 100% { transform: scale(1.16); opacity: 0.3 } }",
    "transform: a 7 px dot":
        ".moving { inset: auto; width: 7px; height: 7px; background: #3ddc97; border: 0; "
        "animation: a 0.9s linear infinite alternate } @keyframes a { to { transform: "
        "translateX(20px) } }",
}


def run_kind(path, css, environment, seconds, scratch):
    (scratch / "index.html").write_text(PAGE)
    (scratch / "kind.css").write_text(BASE + css)
    process = subprocess.Popen([path, str(scratch)], env=environment, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        time.sleep(SETTLE_S)
        if process.poll() is not None:
            raise BenchFailure(f"{path} ended at start")
        return measure(process.pid, environment.display.server.pid, seconds)
    finally:
        stop(process)


def main():
    options = argparse.ArgumentParser()
    options.add_argument("--bare", nargs=2, action="append", required=True,
                         metavar=("NAME", "PATH"))
    options.add_argument("--rounds", type=int, default=2)
    options.add_argument("--seconds", type=float, default=5.0)
    args = options.parse_args()
    figures = {name: {kind: {"tree_pct": [], "xserver_pct": [], "by_process_pct": []}
                     for kind in KINDS}
               for name, _ in args.bare}
    with session() as (environment, _), tempfile.TemporaryDirectory() as scratch:
        for number in range(args.rounds):
            kinds = list(KINDS) if number % 2 == 0 else list(KINDS)[::-1]
            for kind in kinds:
                for name, path in args.bare:
                    tree, xserver, by_process = run_kind(path, KINDS[kind], environment,
                                                         args.seconds, Path(scratch))
                    figures[name][kind]["tree_pct"].append(tree)
                    figures[name][kind]["xserver_pct"].append(xserver)
                    figures[name][kind]["by_process_pct"].append(by_process)
                    print(f"animation_kinds: round {number} {name} {kind}: {tree:.1f} % "
                          f"(X {xserver:.1f} %; " + ", ".join(
                              f"{process} {pct:.1f}" for process, pct in by_process.items())
                          + ")", file=sys.stderr)
    print(json.dumps({"rounds": args.rounds, "seconds": args.seconds, "kinds": figures},
                     indent=2))
    print(markdown(figures), file=sys.stderr)


def markdown(figures):
    """The medians as a table: a row per kind, a column per backend."""
    names = list(figures)
    lines = ["| kind | " + " | ".join(names) + " |", "|---|" + "---|" * len(names)]
    for kind in KINDS:
        cells = [f"{statistics.median(figures[name][kind]['tree_pct']):.1f} "
                 f"({statistics.median(figures[name][kind]['xserver_pct']):.1f})"
                 for name in names]
        lines.append(f"| {kind} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


if __name__ == "__main__":
    try:
        main()
    except BenchFailure as failure:
        sys.exit(f"animation_kinds: {failure}")
