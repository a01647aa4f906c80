#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints one table from the JSON results of the benchmarks: each measured benchmark beside
its floor, run for run (same threads or arguments), with the ratio. With repetitions the
medians are used. Usage: benchtable.py RESULT.json..."""
import json
import re
import sys

# (row, floor benchmark, measured benchmark[, counter]); rows follow every run both of them
# made, comparing real time or, when named, a counter the benchmarks report.
PAIRS = [
    ("delegate call", "BM_DirectVirtualCall", "BM_DelegateCall"),
    ("named line", "QDebugFloor", "NamedLine"),
    ("context save+load", "BM_ThreadLocalHashSaveLoad", "BM_ContextSaveLoad"),
    ("bus, shared subscriber", "BM_EmulatedSharedSubscriberInvoke", "BM_SharedSubscriberInvokeThroughDelegate"),
    ("bus, own subscriber", "BM_EmulatedOwnSubscriberInvoke", "BM_OwnSubscriberInvokeThroughDelegate"),
    ("bus, own subscriber, locked floor", "BM_LockedEmulatedOwnSubscriberInvoke",
     "BM_OwnSubscriberInvokeThroughDelegate"),
    ("bus bind", "BM_QHashFill", "BM_BindSubscribers"),
    ("bus bind, bytes per subscriber", "BM_QHashFill", "BM_BindSubscribers", "bytes_per_subscriber"),
    ("bus drop of expired subscribers", "BM_QHashDropExpired", "BM_DropExpiredSubscribers"),
    ("job pool", "BM_QThreadPool", "BM_ZanJobPool"),
    ("job pool, queued start alone", "BM_QThreadPoolQueuedStart", "BM_ZanJobPoolQueuedStart"),
    ("hot deploy, rename to serving", "BM_WatchListMoveLoad", "BM_HotDeployUntilServing"),
    ("hot deploy with real unload, rename to serving", "BM_WatchListMoveLoad", "BM_HotDeployUntilServingUnloaded"),
    ("scheduler, shared timers, lateness median ms", "BM_TimersAtScale", "BM_SharedTimersAtScale", "late_median_ms"),
    ("scheduler, shared timers, lateness p99 ms", "BM_TimersAtScale", "BM_SharedTimersAtScale", "late_p99_ms"),
    ("scheduler, shared timers, schedule all ms", "BM_TimersAtScale", "BM_SharedTimersAtScale", "schedule_ms"),
    ("scheduler, shared timers, cancel all ms", "BM_TimersAtScale", "BM_SharedTimersAtScale", "cancel_ms"),
    ("scheduler, shared timers, resident KiB each", "BM_TimersAtScale", "BM_SharedTimersAtScale", "kib_per_activity"),
    ("scheduler, shared timers, due runs made %", "BM_TimersAtScale", "BM_SharedTimersAtScale", "runs_pct"),
    ("scheduler, shared timers, threads", "BM_TimersAtScale", "BM_SharedTimersAtScale", "threads"),
    ("scheduler, shared timers over a thread each, lateness median ms", "BM_ThreadEachAtScale",
     "BM_SharedTimersAtScale", "late_median_ms"),
    ("scheduler, shared timers over a thread each, lateness p99 ms", "BM_ThreadEachAtScale",
     "BM_SharedTimersAtScale", "late_p99_ms"),
]

# (row, benchmark): the total throughput of each multi-threaded run over that of the same run on
# one thread (a threaded run's real time is the wall time over the iterations of all threads).
SCALING = [
    ("bus, own subscriber", "BM_OwnSubscriberInvokeThroughDelegate"),
    ("bus, own subscriber, floor", "BM_EmulatedOwnSubscriberInvoke"),
]

# (row, benchmark, counter and what it counts, target, whether the target is a maximum): rows
# without a floor, the counter a run reports beside the figure it must reach.
TARGETS = [
    ("scheduler, thread per activity", "BM_ThreadPerActivity", "stop_ms", "cancel to all ended, ms", 1000, True),
    ("scheduler, thread per activity", "BM_ThreadPerActivity", "runs_pct", "due runs made, %", 99, False),
    ("scheduler, thread per activity", "BM_ThreadPerActivity", "kib_per_activity", "resident KiB each", 20, True),
    # Shared timers with 4 workers: at most 4 + 2 threads.
    ("scheduler, shared timers", "BM_SharedTimersAtScale", "runs_pct", "due runs made, %", 99.9, False),
    ("scheduler, shared timers", "BM_SharedTimersAtScale", "kib_per_activity", "resident KiB each", 2, True),
    ("scheduler, shared timers", "BM_SharedTimersAtScale", "threads", "threads", 6, True),
    ("scheduler, shared timers", "BM_SharedTimersAtScale", "cancel_ms", "cancel to all let go of, ms", 100, True),
    ("scheduler, shared timers", "BM_SharedTimersStopAtScale", "stop_ms", "host's stop, ms", 100, True),
]

UNITS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def entries(paths):
    """run name -> its result: the median when there are repetitions, else the one run."""
    found, medians = {}, {}
    for path in paths:
        with open(path) as f:
            for b in json.load(f).get("benchmarks", []):
                name = b.get("run_name", b["name"])
                if b.get("run_type") == "aggregate":
                    if b.get("aggregate_name") == "median":
                        medians[name] = b
                else:
                    found.setdefault(name, b)
    found.update(medians)
    return found


def load(paths, counter=None):
    """run name -> real time in ns (or the counter named), of the runs entries() picks."""
    values = {}
    for name, b in entries(paths).items():
        if not counter:
            values[name] = b["real_time"] * UNITS[b.get("time_unit", "ns")]
        elif counter in b:
            values[name] = b[counter]
    return values


def natural(name):
    """Sorts "threads:15" after "threads:8"."""
    return [int(part) if part.isdigit() else part for part in re.split(r"(\d+)", name)]


def show(ns):
    return f"{ns / 1e3:.2f} us" if ns >= 1e4 else f"{ns:.1f} ns"


def main():
    times = load(sys.argv[1:])
    rows = []
    for row, floor, measured, *counter in PAIRS:
        values = load(sys.argv[1:], counter[0]) if counter else times
        shown = (lambda v: f"{v:.1f} B" if counter[0].startswith("bytes") else f"{v:.3f}") if counter else show
        # Runs in the order of their arguments (interleaved runs come in any order).
        runs = sorted((n for n in values if n == floor or n.startswith(floor + "/")), key=natural)
        for name in runs:
            floor_value = values[name]
            run = name[len(floor):]
            measured_value = values.get(measured + run)
            if measured_value is None:
                continue
            rows.append((row + run.replace("/real_time", ""), shown(floor_value), shown(measured_value),
                         measured_value / floor_value))
    width = max([len(r[0]) for r in rows] + [3])
    if rows:
        print(f"{'row':<{width}}  {'floor':>10}  {'measured':>10}  {'ratio':>7}")
    for row, floor_text, measured_text, ratio in rows:
        print(f"{row:<{width}}  {floor_text:>10}  {measured_text:>10}  {ratio:>6.2f}x")
    scaling = []
    for row, benchmark in SCALING:
        for name in sorted((n for n in times if n.startswith(benchmark + "/")), key=natural):
            found = re.fullmatch(re.escape(benchmark) + r"(.*)/threads:(\d+)", name)
            single = found and times.get(f"{benchmark}{found.group(1)}/threads:1")
            if single and found.group(2) != "1":
                scaling.append((row + found.group(1).replace("/real_time", "") + f", {found.group(2)} threads",
                                single / times[name]))
    if scaling:
        width = max(len(r[0]) for r in scaling)
        print(f"{'throughput over one thread':<{width}}  {'ratio':>7}")
        for row, ratio in scaling:
            print(f"{row:<{width}}  {ratio:>6.2f}x")
    runs = entries(sys.argv[1:])
    targets = []
    for row, benchmark, counter, label, target, maximum in TARGETS:
        for name in sorted((n for n in runs if n == benchmark or n.startswith(benchmark + "/")), key=natural):
            if counter in runs[name]:
                args = name[len(benchmark):].replace("/iterations:1", "").replace("/real_time", "")
                targets.append((f"{row}{args}: {label}", runs[name][counter], target, maximum))
    if targets:
        width = max(len(t[0]) for t in targets)
        print(f"{'row':<{width}}  {'target':>10}  {'measured':>10}")
        for row, value, target, maximum in targets:
            print(f"{row:<{width}}  {('<= ' if maximum else '>= ') + str(target):>10}  {value:>10.2f}")


if __name__ == "__main__":
    main()
