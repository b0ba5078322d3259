#!/usr/bin/env python3
"""Turns the figures that scripts/bench collected into one table, prints it, and writes it with the
machine's description and bench/analysis.md to a Markdown file.

    report.py RESULTS_DIR APP_BINARY OUTPUT_MD
"""

import json
import os
import platform
import statistics
import subprocess
import sys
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
    def __init__(self):
        self.rows = []

    def add(self, what, ours, baseline, ratio, goal, met):
        verdict = "—" if met is None else ("met" if met else "**missed**")
        self.rows.append((what, ours, baseline, ratio, goal, verdict))

    def markdown(self):
        head = ("what", "ours", "baseline", "ratio", "goal", "")
        lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        lines += ["| " + " | ".join(row) + " |" for row in self.rows]
        return "\n".join(lines)


def main():
    results, app, output = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])
    core = core_figures(results / "core.json")
    timers = json.loads((results / "timers.json").read_text())
    window = json.loads((results / "window.json").read_text())
    sizes = json.loads((results / "sizes.json").read_text())
    load = json.loads((results / "load.json").read_text())

    table = Table()
    best_of = "best of 5, median in brackets"
    for name in ("get_servers", "get_vpn_status"):
        (ours, ours_median), (base, base_median) = core[name]
        table.add(f"`{name}` through `route_command`, CPU ns per call ({best_of})",
                  f"{ours:,.0f} ({ours_median:,.0f})", f"{base:,.0f} ({base_median:,.0f})",
                  f"{ours / base:.2f}", "< 2,000 ns", ours < 2000)
    (ours, ours_median), (base, base_median) = core["ping"]
    table.add(f"`ping_server` tasks through the runtime, per second ({best_of})",
              f"{ours:,.0f} ({ours_median:,.0f})", f"{base:,.0f} ({base_median:,.0f})",
              f"{ours / base:.2f}", "> 200,000 /s", ours > 200_000)

    # Each round is the whole scenario, so a load spike from elsewhere spoils one round, not all:
    # the typical round's figures, and the earliest and latest answers of any round.
    median = statistics.median
    rounds = len(timers["ours"])
    for key, label, pick, goal, check in (
        ("min", "earliest of any round", min, "≥ 450 ms", lambda v: v >= 450),
        ("p50", f"p50 (median of {rounds} rounds)", median, "", None),
        ("p99", f"p99 (median of {rounds} rounds)", median, "< 460 ms", lambda v: v < 460),
        ("max", "latest of any round", max, "", None),
    ):
        a = pick(r[key] for r in timers["ours"])
        b = pick(r[key] for r in timers["baseline"])
        worst = lambda side: f" (worst round {max(r[key] for r in timers[side]):.1f})"
        table.add(f"1,000 `connect_vpn` at once, call→answer ms, {label}",
                  f"{a:.1f}" + (worst("ours") if key == "p99" else ""),
                  f"{b:.1f}" + (worst("baseline") if key == "p99" else ""),
                  f"{a / b:.3f}", goal, check(a) if check else None)

    ours, bare = window["ours"], window["bare"]
    for key, label in (("sequential_us", "sequential"), ("pipelined_us", "pipelined")):
        a, b = median(ours[key]), median(bare[key])
        table.add(f"bridge round trip, {label}, µs per call (median of {len(ours[key])})",
                  f"{a:.0f}", f"{b:.0f}", f"{a / b:.2f}", "ratio ≤ 1.10", a / b <= 1.10)
    a, b = median(ours["ui_thread_cpu_us"]), median(bare["ui_thread_cpu_us"])
    table.add("UI thread CPU during the round trips, µs per call (median)", f"{a:.0f}", f"{b:.0f}",
              f"{a / b:.2f}", "", None)
    a, b = median(ours["startup_ms"]), median(bare["startup_ms"])
    table.add(f"start-up to first answered call, ms (median of {len(ours['startup_ms'])})",
              f"{a:.0f}", f"{b:.0f}", f"{a / b:.2f}", "ratio ≤ 1.10", a / b <= 1.10)
    a, b = median(ours["pss_kb"]) / 1024, median(bare["pss_kb"]) / 1024
    table.add("PSS of the process tree 2 s after load, MB (median)", f"{a:.1f}", f"{b:.1f}",
              f"{a / b:.3f}", "ratio ≤ 1.05, < 200 MB", a / b <= 1.05 and a < 200)
    a, b = sizes["qelvar-desktop"], sizes["bare_window"]
    table.add("stripped binary, KiB", f"{a / 1024:.0f}", f"{b / 1024:.0f}", f"{a / b:.1f}",
              "< 1,024 KiB", a < 1024 * 1024)

    memory_lines = ["| process | ours (MB) | bare (MB) |", "|---|---|---|"]
    processes = sorted(set(ours["pss_kb_by_process"]) | set(bare["pss_kb_by_process"]))
    for process in processes:
        memory_lines.append(
            f"| {process} | {ours['pss_kb_by_process'].get(process, 0) / 1024:.1f} | "
            f"{bare['pss_kb_by_process'].get(process, 0) / 1024:.1f} |"
        )
    origins = size_by_origin(app)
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
Made by `scripts/bench`; ratio = ours ÷ baseline (for tasks per second, higher is better).

{table.markdown()}

Baselines: plain `nlohmann::json` (its type macro and default `dump()`) on the same values; trivial
coroutines `co_spawn`ed on a bare `asio::thread_pool` of as many workers; 1,000 bare
`asio::steady_timer`s of 450 ms; `bench/bare_window`, the same window and web view whose handler
answers a fixed envelope, on the same page with the same WebKit settings; its stripped binary.

PSS by process (median over runs):

{chr(10).join(memory_lines)}

Unstripped `qelvar-desktop` symbols by origin (`nm --size-sort -C -S`): {size_line}.

Raw figures: `{results}/` (`core.json`, `timers.json`, `window.json`, `sizes.json`).

{(HERE / "analysis.md").read_text().strip()}
"""
    output.write_text(report)
    print(table.markdown())
    print(f"\nbench: written to {output}")


if __name__ == "__main__":
    main()
