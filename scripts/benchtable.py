#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints one table from the JSON results of the benchmarks: each measured benchmark beside
its floor, run for run (same threads or arguments), with the ratio. With repetitions the
medians are used. Usage: benchtable.py RESULT.json..."""
import json
import re
import sys

# (row, floor benchmark, measured benchmark); rows follow every run both of them made.
PAIRS = [
    ("delegate call", "BM_DirectVirtualCall", "BM_DelegateCall"),
    ("named line", "QDebugFloor", "NamedLine"),
    ("context save+load", "BM_ThreadLocalHashSaveLoad", "BM_ContextSaveLoad"),
    ("bus, shared subscriber", "BM_EmulatedDirectedInvoke", "BM_DirectedInvokeThroughDelegate"),
    ("bus, own subscriber", "BM_EmulatedOwnSubscriberInvoke", "BM_OwnSubscriberInvokeThroughDelegate"),
    ("job pool", "BM_QThreadPool", "BM_ZanJobPool"),
    ("hot deploy, rename to serving", "BM_WatchListMoveLoad", "BM_HotDeployUntilServing"),
    ("hot deploy with real unload, rename to serving", "BM_WatchListMoveLoad", "BM_HotDeployUntilServingUnloaded"),
]

UNITS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(paths):
    """run name -> real time in ns: the median when there are repetitions, else the one run."""
    times, medians = {}, {}
    for path in paths:
        with open(path) as f:
            for b in json.load(f).get("benchmarks", []):
                ns = b["real_time"] * UNITS[b.get("time_unit", "ns")]
                name = b.get("run_name", b["name"])
                if b.get("run_type") == "aggregate":
                    if b.get("aggregate_name") == "median":
                        medians[name] = ns
                else:
                    times.setdefault(name, ns)
    times.update(medians)
    return times


def natural(name):
    """Sorts "threads:15" after "threads:8"."""
    return [int(part) if part.isdigit() else part for part in re.split(r"(\d+)", name)]


def show(ns):
    return f"{ns / 1e3:.2f} us" if ns >= 1e4 else f"{ns:.1f} ns"


def main():
    times = load(sys.argv[1:])
    rows = []
    for row, floor, measured in PAIRS:
        # Runs in the order of their arguments (interleaved runs come in any order).
        runs = sorted((n for n in times if n == floor or n.startswith(floor + "/")), key=natural)
        for name in runs:
            floor_ns = times[name]
            run = name[len(floor):]
            measured_ns = times.get(measured + run)
            if measured_ns is None:
                continue
            rows.append((row + run.replace("/real_time", ""), floor_ns, measured_ns))
    width = max([len(r[0]) for r in rows] + [3])
    print(f"{'row':<{width}}  {'floor':>10}  {'measured':>10}  {'ratio':>7}")
    for row, floor_ns, measured_ns in rows:
        print(f"{row:<{width}}  {show(floor_ns):>10}  {show(measured_ns):>10}  {measured_ns / floor_ns:>6.2f}x")


if __name__ == "__main__":
    main()
