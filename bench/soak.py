#!/usr/bin/env python3
"""Whether the app's memory keeps growing with use: one start of a build under Xvfb, used at a
human pace for a long while (a step every 1-2 s, seeded random: clicks on the big control and on
the server rows, and Tab, Shift+Tab, Up, Down, Home, End, Return and Space), with each process of
its tree sampled every so often: PSS, RSS and anonymous memory from /proc/PID/smaps_rollup, and RSS
by kind of mapping (brk heap, anonymous, executable anonymous, shared memory, files) from
/proc/PID/smaps, to say what grows. Prints one JSON object: the samples, and per process its
first and last figures and the least-squares slope in MB per hour over the whole run and over its
second half (a slope that falls to about nothing in the second half is a warm-up; one that stays
is growth).

    soak.py APP [--minutes M] [--mix mixed|keys|clicks|idle] [--seed N] [--sample-s S]
                [--logs DIR]

`idle` touches nothing after the check below: what the engine and the page grow by themselves.
Before the run each target is clicked once and must print its engine line (the big control
connects, then disconnects; each row connects to its own node), so a page whose layout has moved
stops the run instead of measuring clicks that land nowhere. The full smaps of each process at
the start, half-way and at the end go to DIR, for comparing mapping by mapping.
"""

import argparse
import json
import random
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.dont_write_bytecode = True
from idle_cpu import cpu_s, xdotool  # noqa: E402
from window_bench import BenchFailure, process_name, process_tree, session, stop  # noqa: E402

# Where to click, from the window's top left corner, in the page as it is laid out at the usual
# text scale in the fixed 460 x 660 window: the middle of the big control, and each row's name.
# The check before the run proves each one still lands where it should.
POWER = (230, 130)
ROWS = {"nd-de-01": (150, 449), "nd-jp-01": (150, 503), "nd-hk-01": (150, 557),
        "nd-sg-01": (150, 611)}
CONNECTING = "[Qelvar Engine] Connecting to server node: "
DISCONNECTING = "[Qelvar Engine] Disconnecting"

# A step's weight in each mix. Keys reach the page's two tab stops and move in the list; the
# arrows and Home/End only act in the list, so Tab comes often enough to get there and back.
KEYS = {"Tab": 12, "shift+Tab": 6, "Up": 8, "Down": 10, "Home": 4, "End": 4, "Return": 8,
        "space": 8}
CLICKS = {"click power": 15, **{f"click {node}": 6 for node in ROWS}}
MIXES = {"mixed": {**KEYS, **CLICKS}, "keys": KEYS, "clicks": CLICKS, "idle": {}}
STEP_S = (1.0, 2.0)


def window_id(environment, app):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if app.poll() is not None:
            raise BenchFailure(f"the app ended (status {app.returncode}) before its window showed")
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Qelvar$"],
                               env=environment, capture_output=True, text=True).stdout.split()
        if found:
            return found[0]
        time.sleep(0.2)
    raise BenchFailure("no window titled Qelvar within 60 s")


def click(environment, window, at):
    xdotool(environment, "mousemove", "--window", window, str(at[0]), str(at[1]), "click", "1")


def engine_lines(output):
    lines = Path(output).read_text().splitlines()
    return {"connect": sum(line.startswith(CONNECTING) for line in lines),
            "disconnect": sum(line.startswith(DISCONNECTING) for line in lines)}


def check_targets(environment, window, output, patience_s):
    """Clicks each target until its engine line shows: the big control (connect, which also says
    the page is up, then disconnect), then each row in turn, each connecting to its own node (the
    row before it is the active one by then, so each click switches)."""
    targets = [("the big control", POWER, CONNECTING), ("the big control", POWER, DISCONNECTING)]
    targets += [(f"the row of {node}", at, CONNECTING + node) for node, at in ROWS.items()]
    for what, at, line in targets:
        before = len(Path(output).read_text().splitlines())
        deadline = time.monotonic() + patience_s
        while True:
            click(environment, window, at)
            pressed = time.monotonic()
            while time.monotonic() < pressed + 2.0:
                if any(text.startswith(line)
                       for text in Path(output).read_text().splitlines()[before:]):
                    break
                time.sleep(0.05)
            else:
                if time.monotonic() > deadline:
                    raise BenchFailure(f"a click on {what} at {at} printed no {line!r}: has the "
                                       f"page's layout moved? Output: "
                                       f"{Path(output).read_text()[-500:]!r}")
                continue
            break
        time.sleep(1.0)  # the 450 ms connect or 200 ms disconnect lands, the page follows


def step(environment, window, name):
    if name == "click power":
        click(environment, window, POWER)
    elif name.startswith("click "):
        click(environment, window, ROWS[name.split()[1]])
    else:
        xdotool(environment, "key", name)


def mapping_kind(name, permissions):
    if name == "[heap]":
        return "heap (brk)"
    if name.startswith("[stack"):
        return "main stack"
    if name.startswith("[anon:"):
        return name
    if not name:
        return "anonymous, executable" if "x" in permissions else "anonymous"
    if name.startswith(("/memfd:", "/dev/shm/", "/SYSV", "/dev/dri/")):
        return "shared memory"
    if name.startswith("/"):
        return "files"
    return "other"


def smaps_kb(pid):
    """PSS, RSS and anonymous memory in kB, and RSS in kB by kind of mapping, with the number of
    mappings. None once the process has gone. PSS splits each shared page among every process on
    the machine that maps it, so it jumps as other WebKit programs come and go (other engineers'
    tests here), and so does private memory; RSS and anonymous memory (what a leak grows) move
    only with the process itself."""
    try:
        rollup = Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()
        smaps = Path(f"/proc/{pid}/smaps").read_text().splitlines()
    except OSError:
        return None
    figures = {}
    for line in rollup:
        field = line.split(":")[0]
        if field in ("Pss", "Rss", "Anonymous"):
            figures[field.lower() + "_kb"] = int(line.split()[1])
    kinds, kind, count = {}, None, 0
    for line in smaps:
        first = line.split(maxsplit=1)[0]
        if "-" in first and not first.endswith(":"):  # a mapping's header
            fields = line.split(maxsplit=5)
            kind = mapping_kind(fields[5].strip() if len(fields) > 5 else "", fields[1])
            count += 1
        elif first == "Rss:":
            kinds[kind] = kinds.get(kind, 0) + int(line.split()[1])
    return {**figures, "mappings": count, "rss_by_kind_kb": kinds}


def sample(root, started, logs, label):
    """Each process of the tree, by name (the sandbox's two bwrap processes summed)."""
    processes = {}
    for pid in process_tree(root):
        name = "UI process" if pid == root else process_name(pid)
        figures = smaps_kb(pid)
        if figures is None:
            continue
        figures.update(pid=pid, cpu_s=cpu_s([pid]))
        if name in processes:  # only bwrap comes twice
            for key in ("pss_kb", "rss_kb", "anonymous_kb", "mappings", "cpu_s"):
                processes[name][key] += figures[key]
            continue
        processes[name] = figures
        if logs and label and name != "bwrap":
            with open(Path(logs) / f"smaps-{label}-{name.replace(' ', '-')}.txt", "w") as copy:
                copy.write(Path(f"/proc/{pid}/smaps").read_text())
    return {"t_s": time.monotonic() - started,
            "load": float(Path("/proc/loadavg").read_text().split()[0]),
            "processes": processes}


def slope_per_hour(points):
    """Least-squares slope of (seconds, kB) points, in MB per hour."""
    if len(points) < 2:
        return None
    mean_t = sum(t for t, _ in points) / len(points)
    mean_v = sum(v for _, v in points) / len(points)
    spread = sum((t - mean_t) ** 2 for t, _ in points)
    if spread == 0:
        return None
    return sum((t - mean_t) * (v - mean_v) for t, v in points) / spread * 3600 / 1024


def summary(samples, seconds):
    """Per process: first and last PSS and RSS in MB, slopes over the whole run and its second
    half; the slope of each kind of mapping's RSS, to say what grows."""
    names = [name for name in samples[0]["processes"] if name != "bwrap"]
    result = {}
    for name in names:
        present = [s for s in samples if name in s["processes"]]
        pids = sorted({s["processes"][name]["pid"] for s in present})
        second = [s for s in present if s["t_s"] >= seconds / 2]
        entry = {"pids": pids}
        for figure in ("pss_kb", "rss_kb", "anonymous_kb"):
            points = [(s["t_s"], s["processes"][name][figure]) for s in present]
            entry[figure[:-3]] = {
                "start_mb": points[0][1] / 1024, "end_mb": points[-1][1] / 1024,
                "slope_mb_h": slope_per_hour(points),
                "second_half_slope_mb_h": slope_per_hour(
                    [(s["t_s"], s["processes"][name][figure]) for s in second])}
        kinds = sorted({k for s in present for k in s["processes"][name]["rss_by_kind_kb"]})
        entry["rss_by_kind"] = {}
        for kind in kinds:
            value = lambda s: s["processes"][name]["rss_by_kind_kb"].get(kind, 0)
            entry["rss_by_kind"][kind] = {
                "start_mb": value(present[0]) / 1024, "end_mb": value(present[-1]) / 1024,
                "slope_mb_h": slope_per_hour([(s["t_s"], value(s)) for s in present]),
                "second_half_slope_mb_h": slope_per_hour([(s["t_s"], value(s)) for s in second])}
        entry["mappings"] = [present[0]["processes"][name]["mappings"],
                             present[-1]["processes"][name]["mappings"]]
        entry["cpu_pct"] = 100 * (present[-1]["processes"][name]["cpu_s"]
                                  - present[0]["processes"][name]["cpu_s"]) / max(
                                      1e-9, present[-1]["t_s"] - present[0]["t_s"])
        result[name] = entry
    return result


def main():
    options = argparse.ArgumentParser()
    options.add_argument("app")
    options.add_argument("--minutes", type=float, default=30)
    options.add_argument("--mix", choices=MIXES, default="mixed")
    options.add_argument("--seed", type=int, default=1)
    options.add_argument("--sample-s", type=float, default=30)
    options.add_argument("--logs", default=None)
    args = options.parse_args()
    seconds = args.minutes * 60
    chooser = random.Random(args.seed)
    weights = MIXES[args.mix]

    with session() as (environment, home):
        logs = Path(args.logs or home)
        logs.mkdir(parents=True, exist_ok=True)
        output = logs / "stdout.txt"
        with open(output, "w") as out, open(logs / "stderr.txt", "w") as err:
            app = subprocess.Popen([args.app], stdout=out, stderr=err, env=environment)
        try:
            window = window_id(environment, app)
            check_targets(environment, window, output, patience_s=60)
            checked = engine_lines(output)
            steps = {name: 0 for name in weights}
            started = time.monotonic()
            samples, halfway_saved = [sample(app.pid, started, logs, "start")], False
            next_sample = started + args.sample_s
            while (now := time.monotonic()) < started + seconds:
                if app.poll() is not None:
                    raise BenchFailure(f"the app ended (status {app.returncode}) after "
                                       f"{now - started:.0f} s; see {logs}/stderr.txt")
                if now >= next_sample:
                    half = not halfway_saved and now >= started + seconds / 2
                    samples.append(sample(app.pid, started, logs, "half" if half else None))
                    halfway_saved |= half
                    samples[-1]["engine_lines"] = engine_lines(output)
                    next_sample += args.sample_s
                    if len(samples) % 10 == 0:
                        print(f"soak: {samples[-1]['t_s'] / 60:.0f} min, RSS " + ", ".join(
                            f"{name} {figures['rss_kb'] / 1024:.1f} MB"
                            for name, figures in samples[-1]["processes"].items()
                            if name != "bwrap"), file=sys.stderr)
                if weights:
                    name = chooser.choices(list(weights), list(weights.values()))[0]
                    step(environment, window, name)
                    steps[name] += 1
                    time.sleep(chooser.uniform(*STEP_S))
                else:
                    time.sleep(max(0.0, min(next_sample, started + seconds) - time.monotonic()))
            samples.append(sample(app.pid, started, logs, "end"))
            lines = samples[-1]["engine_lines"] = engine_lines(output)
        finally:
            stop(app)

    print(json.dumps({
        "app": args.app, "minutes": args.minutes, "mix": args.mix, "seed": args.seed,
        "sample_s": args.sample_s, "steps": steps,
        "engine_lines": {kind: lines[kind] - checked[kind] for kind in lines},
        "load": {"min": min(s["load"] for s in samples), "max": max(s["load"] for s in samples),
                 "mean": sum(s["load"] for s in samples) / len(samples)},
        "processes": summary(samples, seconds), "samples": samples}, indent=1))


if __name__ == "__main__":
    try:
        main()
    except BenchFailure as failure:
        sys.exit(f"soak: {failure}")
