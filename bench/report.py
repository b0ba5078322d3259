#!/usr/bin/env python3
"""Turns the figures that scripts/bench collected into one table, prints it, and writes it with the
machine's description and bench/analysis.md to a Markdown file.

    report.py RESULTS_DIR OUTPUT_MD
    report.py --soak-only RESULTS_DIR OUTPUT_MD   (the soak's section alone, into a report
                                                  written before)
"""

import json
import os
import platform
import statistics
import subprocess
import sys
import textwrap
from datetime import datetime, timezone
from pathlib import Path

HERE = Path(__file__).parent
ORIGINS = ("nlohmann::", "asio::", "qelvar::", "shell::", "std::")


def cpu_model():
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def core_figures(path):
    """Each core benchmark's best repetition (noise from a shared machine only adds) and its
    median: CPU ns per immediate call, tasks per second."""
    runs = {}
    for bench in json.loads(path.read_text())["benchmarks"]:
        if bench.get("run_type") == "iteration":
            runs.setdefault(bench["run_name"].split("/")[0], []).append(bench)
    scale = {"ns": 1, "us": 1e3, "ms": 1e6}
    ns = lambda name: [b["cpu_time"] * scale[b["time_unit"]] for b in runs[name]]
    per_second = lambda name: [-b["items_per_second"] for b in runs[name]]  # best = least
    figures = {
        "get_servers": (ns("BM_route_get_servers"), ns("BM_plain_get_servers")),
        "get_vpn_status": (ns("BM_route_get_vpn_status"), ns("BM_plain_get_vpn_status")),
        "ping": (per_second("BM_route_ping_server"), per_second("BM_plain_co_spawn")),
    }
    return {
        name: [(abs(min(values)), abs(statistics.median(values))) for values in pair]
        for name, pair in figures.items()
    }


def size_by_origin(binary):
    """Bytes of code and data by where they come from, as nm sees the unstripped binary."""
    listing = subprocess.run(
        ["nm", "--size-sort", "-C", "-S", str(binary)], capture_output=True, text=True, check=True
    ).stdout
    origins = {}
    for line in listing.splitlines():
        parts = line.split(maxsplit=3)
        if len(parts) < 4:
            continue
        # The namespace named first: std::function<... shell::...> counts as the standard library.
        found = [(parts[3].find(o), o) for o in ORIGINS if o in parts[3]]
        origin = min(found, default=(0, "other"))[1]
        origins[origin] = origins.get(origin, 0) + int(parts[1], 16)
    return origins


class Table:
    HEAD = ("what", "ours", "baseline", "ratio", "goal", "")

    def __init__(self, head=HEAD):
        self.head = head
        self.rows = []

    def add(self, what, ours, baseline, ratio, goal="", met=None):
        verdict = "—" if met is None else ("met" if met else "**missed**")
        self.rows.append((what, ours, baseline, ratio, goal, verdict))

    def markdown(self):
        lines = ["| " + " | ".join(self.head) + " |", "|" + "---|" * len(self.head)]
        lines += ["| " + " | ".join(row) + " |" for row in self.rows]
        return "\n".join(lines)


median = statistics.median


def core_table(core, timers):
    table = Table()
    best_of = "best of 5, median in brackets"
    for name in ("get_servers", "get_vpn_status"):
        (ours, ours_median), (base, base_median) = core[name]
        table.add(f"`{name}` through `route_command`, CPU ns per call ({best_of})",
                  f"{ours:,.0f} ({ours_median:,.0f})", f"{base:,.0f} ({base_median:,.0f})",
                  f"{ours / base:.2f}")
    (ours, ours_median), (base, base_median) = core["ping"]
    table.add(f"`ping_server` tasks through the runtime, per second ({best_of})",
              f"{ours:,.0f} ({ours_median:,.0f})", f"{base:,.0f} ({base_median:,.0f})",
              f"{ours / base:.2f}", "ratio ≥ 0.67", ours / base >= 0.67)

    # Each round is the whole scenario, so a load spike from elsewhere spoils one round, not all:
    # the typical round's figures, and the earliest and latest answers of any round.
    rounds = len(timers["ours"])
    for key, label, pick, goal, check in (
        ("min", "earliest of any round", min, "≥ 450 ms", lambda a, b: a >= 450),
        ("p50", f"p50 (median of {rounds} rounds)", median, "", None),
        ("p99", f"p99 (median of {rounds} rounds)", median, "ratio ≤ 1.02",
         lambda a, b: a / b <= 1.02),
        ("max", "latest of any round", max, "", None),
    ):
        a = pick(r[key] for r in timers["ours"])
        b = pick(r[key] for r in timers["baseline"])
        worst = lambda side: f" (worst round {max(r[key] for r in timers[side]):.1f})"
        table.add(f"1,000 `connect_vpn` at once, call→answer ms, {label}",
                  f"{a:.1f}" + (worst("ours") if key == "p99" else ""),
                  f"{b:.1f}" + (worst("baseline") if key == "p99" else ""),
                  f"{a / b:.3f}", goal, check(a, b) if check else None)
    return table


# The window's figures: (key, label, format, goal ratio or None). Lower is better for all but fps.
# RETIRED marks a figure whose goal was given up (see the analysis), kept so that a regression shows.
RETIRED = "retired"
WINDOW_ROWS = (
    ("sequential_us", "round trip, sequential, µs per call", "{:.0f}", 1.10),
    ("pipelined_us", "round trip, pipelined, µs per call", "{:.0f}", RETIRED),
    ("ui_thread_cpu_us", "UI thread CPU during the round trips, µs per call", "{:.1f}", RETIRED),
    ("web_cpu_us", "web process CPU during the round trips, µs per call", "{:.0f}", None),
    ("tree_cpu_us", "whole tree CPU during the round trips, µs per call", "{:.0f}", None),
    ("startup_ms", "start-up to first answered call, ms", "{:.0f}", 0.90),
    ("first_frame_ms", "start-up to first painted frame, ms", "{:.0f}", 0.90),
    ("pss_kb", "PSS of the process tree 2 s after load, MB", "{:.1f}", 0.85),
    ("resident_kb", "resident memory of the tree, each page once, MB", "{:.1f}", 1.02),
    ("fps", "animation, frames per second", "{:.1f}", None),
    ("animation_tree_cpu_pct", "animation, whole tree CPU, % of a core", "{:.0f}", None),
)


RETIRED_GOAL = "figure only (goal ratio ≤ 1.10 retired)"


def shown(key, value):
    return value / 1024 if key.endswith("_kb") else value


def paired_ratio(ours, bare):
    """The median over rounds of ours ÷ bare in the same round: the two ran back to back, so they
    met much the same load from elsewhere."""
    return median(a / b for a, b in zip(ours, bare))


def window_table(ours, bare):
    table = Table()
    for key, label, form, goal in WINDOW_ROWS:
        if not ours.get(key) or not bare.get(key):
            continue
        a, b = median(ours[key]), median(bare[key])
        ratio = paired_ratio(ours[key], bare[key])
        ratio_text = f"{ratio:.3f}" if key.endswith("_kb") else f"{ratio:.2f}"
        if goal == RETIRED:
            table.add(f"{label} (median of {len(ours[key])})", form.format(shown(key, a)),
                      form.format(shown(key, b)), ratio_text, RETIRED_GOAL)
            continue
        table.add(f"{label} (median of {len(ours[key])})", form.format(shown(key, a)),
                  form.format(shown(key, b)), ratio_text, f"ratio ≤ {goal:.2f}" if goal else "",
                  ratio <= goal if goal else None)
    return table


def backends_table(window, names):
    """The two backends' programs side by side, from the same interleaved run."""
    head = ("what", *(f"{side}, {name}" for name in names for side in ("ours", "bare")),
            f"ours, {names[1]} ÷ {names[0]}")
    table = Table(head)
    for key, label, form, _ in WINDOW_ROWS:
        cells = []
        for name in names:
            for side in ("ours", "bare"):
                values = window[name][side].get(key)
                cells.append(form.format(shown(key, median(values))) if values else "")
        values = [window[name]["ours"].get(key) for name in names]
        ratio = f"{paired_ratio(values[1], values[0]):.2f}" if all(values) else ""
        table.rows.append((label, *cells, ratio))
    return table


def memory_lines(window, names):
    processes = sorted({p for name in names for side in ("ours", "bare")
                        for p in window[name][side]["by_process_kb"]})
    head = ["process"] + [f"{side}, {name}" for name in names for side in ("ours", "bare")]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for process in processes:
        cells = []
        for name in names:
            for side in ("ours", "bare"):
                figures = window[name][side]["by_process_kb"].get(process)
                cells.append(f"{figures['pss'] / 1024:.1f} ({figures['private'] / 1024:.1f})"
                             if figures else "—")
        lines.append(f"| {process} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def library_label(library):
    """One name for a library whatever the backend's version of it."""
    program = "the program itself (`qelvar-desktop`, `bare_window`)"
    for prefix, label in (("qelvar-desktop", program), ("bare_window", program),
                          ("libjavascriptcoregtk", "JavaScriptCore (`libjavascriptcoregtk`)"),
                          ("libwebkit", "WebKit (`libwebkit2gtk-4.1`, `libwebkitgtk-6.0`)"),
                          ("libgtk", "GTK"), ("libgdk", "GDK")):
        if library.startswith(prefix):
            return label
    return f"`{library}`"


def instructions_table(instructions, names, rows=7):
    """Per library, the UI thread's instructions per call, ours and bare, for each backend."""
    head = ["library"] + [f"{side}, {name}" for name in names for side in ("ours", "bare")]
    head += [f"ours − bare, {name}" for name in names]
    totals = {}
    for name in names:
        for side in ("ours", "bare"):
            for library, count in instructions[name][side]["by_library"].items():
                label = library_label(library)
                totals.setdefault(label, {}).setdefault((name, side), 0)
                totals[label][(name, side)] += count
    ranked = sorted(totals, key=lambda label: -max(totals[label].values()))
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    shown_labels = ranked[:rows]
    rest = {key: sum(totals[label].get(key, 0) for label in ranked[rows:])
            for name in names for key in ((name, "ours"), (name, "bare"))}
    for label, counts in [(label, totals[label]) for label in shown_labels] + [("the rest", rest)]:
        cells = [f"{counts.get((name, side), 0):,.0f}"
                 for name in names for side in ("ours", "bare")]
        cells += [f"{counts.get((name, 'ours'), 0) - counts.get((name, 'bare'), 0):+,.0f}"
                  for name in names]
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    cells = [f"{instructions[name][side]['per_call']:,.0f}" for name in names
             for side in ("ours", "bare")]
    for name in names:
        extra = instructions[name]["ours"]["per_call"] - instructions[name]["bare"]["per_call"]
        cells.append(f"{extra:+,.0f}")
    lines.append("| **all** | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def release_section(results):
    path = results / "release.json"
    if not path.exists():
        return "Release build: not measured."
    release = json.loads(path.read_text())
    if "not_built" in release:
        return f"Release build: not built ({release['not_built']})."
    startup = release["startup"]
    rel, dev, bare = (startup[name] for name in ("release", "development", "bare"))
    head = ("what", "release", "development", "bare, scheme", "release ÷ development",
            "release ÷ bare", "goal", "")
    table = Table(head)
    for key, label in (("first_answer_ms", "start-up to first answered call, ms"),
                       ("first_frame_ms", "start-up to first painted frame, ms")):
        to_dev = paired_ratio(rel[key], dev[key])
        to_bare = paired_ratio(rel[key], bare[key])
        met = "met" if max(to_dev, to_bare) <= 1.0 else "**missed**"
        table.rows.append((f"{label} (median of {len(rel[key])})", f"{median(rel[key]):.0f}",
                           f"{median(dev[key]):.0f}", f"{median(bare[key]):.0f}",
                           f"{to_dev:.2f}", f"{to_bare:.2f}", "both ratios ≤ 1.00", met))
    backend, build_type = release.get("backend", "?"), release.get("build_type", "?")
    return f"""The release build ({backend}, `{build_type}`) against the development build of the
same backend and against that backend's bare program, on the same page (`vite build` of `src/`):
compiled in and served through the shell's own URI scheme; served from 127.0.0.1:1420 by the
bench; and served by `bench/bare_window` from the same files through a URI scheme of its own with
the release page's headers (its policy included) and a `window.bridge` of one posted string. From
process start to the first answer the UI process hands the page (`bench/first_answer_probe`,
preloaded into all three) and to the first painted frame (the page's background colour first on
the screen in the window's corner, read from the X server every two milliseconds); runs go round,
each round in another of the six orders of the three. Ratios are the median over rounds of the
ratio within a round.

{table.markdown()}"""


STATES = (("disconnected", "disconnected, nothing touched"),
          ("change", "the change: the {change_s:.0f} s after the power control is pressed"),
          ("connected", "connected, nothing touched (from {after_change_s:.0f} s after the press)"),
          ("covered", "connected, another window over the whole screen"))
IDLE_GOAL = 1.0  # % of one core, whole tree, in every state where nothing changes


def idle_section(results):
    path = results / "idle.json"
    if not path.exists():
        return "Idle CPU: not measured."
    idle = json.loads(path.read_text())
    programs = idle["programs"]
    head = ("state", *programs, "goal", "")
    table = Table(head)
    for state, label in STATES:
        cells, worst = [], 0.0
        for name, figures in programs.items():
            if state not in figures:
                cells.append("—")
                continue
            tree, xserver = median(figures[state]["tree_pct"]), median(figures[state]["xserver_pct"])
            cells.append(f"{tree:.1f} (X {xserver:.1f})")
            if not name.startswith("bare"):
                worst = max(worst, tree)
        idle_state = state != "change"
        table.rows.append((label.format(**idle), *cells,
                           f"≤ {IDLE_GOAL:.0f} % of a core" if idle_state else "",
                           ("met" if worst <= IDLE_GOAL else "**missed**") if idle_state else "—"))
    return f"""CPU of the whole process tree (the program, WebKit's web and network processes and
the sandbox's), utime + stime from `/proc` over {idle["seconds"]:.0f} s per state, % of one core,
median of {idle["rounds"]} rounds; in brackets the X server's own CPU over the same seconds, which
is where the drawing the page asks for ends up. One start per program and round goes through the
states as a user would (the power control reached with Tab and pressed with Return; the cover is
an `xmessage` window as large as the screen); the programs take turns, the order reversing each
round. The bare programs show the app's built page as a still picture (its markup and styles, no
script, disconnected) through their URI scheme: the floor. The goal holds for the apps in every
state where nothing changes.

{table.markdown()}"""


SOAK_HEADING = "### Soak: memory through a long stretch of use"
SOAK_PROCESSES = ("UI process", "WebKitWebProcess", "WebKitNetworkProcess")
SOAK_FLAT_MB_H = 2.0  # the web process's anonymous memory, second half: the goal of flat


def soak_section(results):
    """One part per backend's soak (soak-gtk3.json, soak-gtk4.json), or the one soak of runs made
    before both backends were soaked (soak.json)."""
    parts = [(backend, results / f"soak-{backend}.json") for backend in ("gtk3", "gtk4")]
    parts = [(name, path) for name, path in parts if path.exists()]
    if not parts and (results / "soak.json").exists():
        parts = [("", results / "soak.json")]
    if not parts:
        return "Soak: not run."
    return "\n\n".join(one_soak(name, json.loads(path.read_text())) for name, path in parts)


def one_soak(backend, soak):
    figures = soak["processes"]
    names = [name for name in SOAK_PROCESSES if name in figures]
    names += [name for name in figures if name not in names]
    head = ("process", "figure", "start, MB", "end, MB", "slope, MB/h", "second half, MB/h",
            "goal", "")
    table = Table(head)
    slope = lambda value: "—" if value is None else f"{value:+.1f}"
    for name in names:
        for figure, label in (("rss", "RSS"), ("anonymous", "anonymous"), ("pss", "PSS")):
            row = figures[name][figure]
            goal = verdict = ""
            # Flat over a day: the web process's own memory stops growing once the page has run
            # a while. Anonymous memory is what a leak grows; 2 MB/h is the samples' noise.
            if name == "WebKitWebProcess" and figure == "anonymous":
                second_half = row["second_half_slope_mb_h"]
                goal = f"second half ≤ +{SOAK_FLAT_MB_H:.0f} MB/h"
                verdict = ("met" if second_half is not None and second_half <= SOAK_FLAT_MB_H
                           else "**missed**")
            table.rows.append((name, label, f"{row['start_mb']:.1f}", f"{row['end_mb']:.1f}",
                               slope(row["slope_mb_h"]), slope(row["second_half_slope_mb_h"]),
                               goal, verdict))
    kinds = Table(("process", "mappings' RSS, by kind", "start, MB", "end, MB", "slope, MB/h",
                   "second half, MB/h"))
    for name in names:
        for kind, row in figures[name]["rss_by_kind"].items():
            if max(row["start_mb"], row["end_mb"]) >= 0.5:
                kinds.rows.append((name, kind, f"{row['start_mb']:.1f}", f"{row['end_mb']:.1f}",
                                   slope(row["slope_mb_h"]),
                                   slope(row["second_half_slope_mb_h"])))
    steps = ", ".join(f"{name} {count:,}" for name, count in
                      sorted(soak["steps"].items(), key=lambda item: -item[1])) or "none"
    lines = soak["engine_lines"]
    load = soak["load"]
    about = textwrap.fill(
        (f"**{backend}.** " if backend else "") +
        f"One start of the release build (`bench/soak.py`) under Xvfb, used for "
        f"{soak['minutes']:.0f} minutes at a human pace, a step every 1–2 s, drawn from the "
        f"`{soak['mix']}` mix with seed {soak['seed']} ({steps}), which made "
        f"{lines['connect']:,} connects and {lines['disconnect']:,} disconnects (the engine's "
        f"lines). Each process sampled every {soak['sample_s']:.0f} s from "
        "`/proc/PID/smaps_rollup`; slopes are least-squares over the whole run and over its "
        "second half. PSS jumps by tens of MB as other WebKit programs on the machine come and go "
        "(it splits the libraries' pages among them), so RSS and anonymous memory (which a leak "
        f"grows) are the figures to read. Load average {load['min']:.1f}–{load['max']:.1f} "
        f"during the run (mean {load['mean']:.1f}).", width=100, break_on_hyphens=False)
    return f"""{about}

{table.markdown()}

What the RSS is made of (`/proc/PID/smaps`, mappings of at least 0.5 MB in all):

{kinds.markdown()}"""


def restarts(window):
    runs = window.get("restarts", [])
    if not runs:
        return ""
    return (f" {len(runs)} run(s) did not get through and were started again: "
            + "; ".join(f"`{what}`" for what in runs) + ".")


def update_soak(results, output):
    """Puts the soak's section into a report written before, with the analysis as it is now: the
    soak takes half an hour, so it is also run, and reported, on its own."""
    text = output.read_text()
    section = SOAK_HEADING + "\n\n" + soak_section(results)
    start = text.find(SOAK_HEADING)
    if start == -1:
        start = end = text.index("\n\nBaselines:")
        section = "\n\n" + section
    else:
        end = text.index("\n\nBaselines:", start)
    text = text[:start] + section + text[end:]
    analysis = (HERE / "analysis.md").read_text().strip()
    text = text[: text.index(analysis.splitlines()[0])] + analysis + "\n"
    output.write_text(text)
    print(section.strip())
    print(f"bench: written to {output}")


def main():
    if sys.argv[1] == "--soak-only":
        update_soak(Path(sys.argv[2]), Path(sys.argv[3]))
        return
    results, output = Path(sys.argv[1]), Path(sys.argv[2])
    core = core_figures(results / "core.json")
    timers = json.loads((results / "timers.json").read_text())
    window = json.loads((results / "window.json").read_text())
    sizes = json.loads((results / "sizes.json").read_text())
    instructions = json.loads((results / "instructions.json").read_text())
    load = json.loads((results / "load.json").read_text())
    # {"default": backend of the default build, "apps": {backend: app binary}}
    builds = json.loads((results / "builds.json").read_text())
    names = sorted(builds["apps"], key=lambda name: name != builds["default"])

    sections = [f"### Native core\n\n{core_table(core, timers).markdown()}"]
    for name in names:
        table = window_table(window[name]["ours"], window[name]["bare"])
        if name in instructions:
            a, b = (instructions[name][side]["per_call"] for side in ("ours", "bare"))
            table.add(f"UI thread instructions per call (callgrind, {instructions['calls']:,} "
                      "calls each way)", f"{a:,.0f}", f"{b:,.0f}", f"{a / b:.2f}", RETIRED_GOAL)
        a, b = sizes[name]["qelvar-desktop"], sizes[name]["bare_window"]
        table.add("stripped binary, KiB", f"{a / 1024:.0f}", f"{b / 1024:.0f}", f"{a / b:.1f}",
                  "< 1,024 KiB", a < 1024 * 1024)
        default = " (the default build on this machine)" if name == builds["default"] else ""
        sections.append(f"### Window, {name}{default}: ours against its bare program\n\n"
                        + table.markdown())
    if len(names) == 2:
        sections.append("### The two backends side by side (medians, same run)\n\n"
                        + backends_table(window, names).markdown())
    sections.append("### Where the UI thread's instructions go (callgrind, per call)\n\n"
                    + instructions_table(instructions, names))
    sections.append("### Idle: CPU while nothing happens\n\n" + idle_section(results))
    sections.append("### Release start-up against development and bare\n\n"
                    + release_section(results))
    sections.append(SOAK_HEADING + "\n\n" + soak_section(results))

    origins = size_by_origin(builds["apps"][names[0]])
    size_line = ", ".join(
        f"{origin.rstrip(':')} {size / 1024:.0f} KiB"
        for origin, size in sorted(origins.items(), key=lambda item: -item[1])
    )
    compiler = subprocess.run(["c++", "--version"], capture_output=True, text=True).stdout
    report = f"""# Benchmark results

{datetime.now(timezone.utc):%Y-%m-%d %H:%M UTC} — {cpu_model()}, {os.cpu_count()} cores,
Linux {platform.release()}; {compiler.splitlines()[0] if compiler else "c++"}, RelWithDebInfo
(`-O2 -g`). Load average {load["start"]} at the start, {load["end"]} at the end: the machine is
shared, so only the ratios against a baseline measured in the same run (interleaved) carry weight.
Made by `scripts/bench`; ratio = ours ÷ baseline (for tasks per second and frames per second,
higher is better); for the windows, the median of ours ÷ bare over rounds or turns (see below).

{(chr(10) * 2).join(sections)}

Baselines: plain `nlohmann::json` (its type macro and default `dump()`) on the same values; trivial
coroutines `co_spawn`ed on a bare `asio::thread_pool` of as many workers; 1,000 bare
`asio::steady_timer`s of 450 ms; for each backend, `bench/bare_window` built against it: the same
window and web view with the app's light settings (no accelerated compositing, the document-viewer
cache model, and on GTK 4 the cairo renderer), whose handler answers every message with a fixed
envelope, on the same page (`bench/page.html`); its stripped binary.

How the windows were run. Start-up and memory: {window["rounds"]} rounds after one unrecorded
warm-up round, each starting every program alone, in an order that reverses from round to round;
memory {window["settle_s"]:.0f} s after the first answer. Round trips, CPU and animation: per
backend, {window["launches"]} launches of both programs side by side, whose pages take turns
({window["turns"]} turns a launch after one of warm-up, the order reversing each turn, so that both
meet the load of the same moment): {window["sequential_calls"]:,} sequential then
{window["pipelined_calls"]:,} pipelined calls a turn; then {window["animations"]} turns of
{window["animate_ms"] / 1000:.1f} s of the app's spinning and breathing rings. Ratios are the
median over rounds, or over turns, of ours ÷ bare.{restarts(window)}

Memory: PSS shares each page among all the processes on the machine that map it, so it falls when
another WebKit program happens to run beside the bench (other engineers' tests here). "Each page
once" counts every resident page of the tree once, whoever else maps it (the tree's PSS if it ran
alone), from `/proc/PID/pagemap`; it does not move with the machine's other work.

PSS by process, MB (median over runs; private memory in brackets):

{memory_lines(window, names)}

Unstripped `qelvar-desktop` ({names[0]}) symbols by origin (`nm --size-sort -C -S`): {size_line}.

Raw figures: `{results}/` (`core.json`, `timers.json`, `window.json`, `instructions.json`,
`idle.json`, `release.json`, `sizes.json`, `soak-gtk3.json`, `soak-gtk4.json`).

{(HERE / "analysis.md").read_text().strip()}
"""
    output.write_text(report)
    print(report[: report.index("Baselines:")])
    print(f"bench: written to {output}")


if __name__ == "__main__":
    main()
