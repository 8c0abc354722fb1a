#!/usr/bin/env python3
"""Prints the keyed-storage ratios from a Google Benchmark JSON report.

Every figure is a ratio of medians measured in the same run, so that the
machine's noise affects both sides alike. Goals are marked ok or MISSED.
"""
import json
import re
import sys


def medians(report):
    out = {}
    for b in report["benchmarks"]:
        if b.get("aggregate_name") == "median":
            out[b["run_name"]] = b["real_time"]
    return out


def line(label, ratio, goal=None, at_most=True):
    mark = ""
    if goal is not None:
        ok = ratio <= goal if at_most else ratio >= goal
        mark = f"  goal {'<=' if at_most else '>='} {goal:.2f}: {'ok' if ok else 'MISSED'}"
    print(f"  {label:<34} {ratio:6.3f}{mark}")


def main():
    report = json.load(open(sys.argv[1]))
    memory_lines = open(sys.argv[2]).read().splitlines() if len(sys.argv) > 2 else []
    m = medians(report)

    print("key hash, time relative to SuperFastHash (higher: SuperFastHash faster)")
    for n in (4, 8, 16, 32, 64, 1024):
        sfh = m[f"hash/sfh/{n}"]
        goal = 2.5 if n == 1024 else None
        line(f"{n} bytes: FNV-1a / SuperFastHash", m[f"hash/fnv1a/{n}"] / sfh, goal, at_most=False)
        line(f"{n} bytes: std::hash / SuperFastHash", m[f"hash/std/{n}"] / sfh)

    print("table time / std::unordered_map time (lower: table faster)")
    for op in ("add", "find_present", "find_absent", "del"):
        for n in (1000, 100000, 1000000):
            ratio = m[f"table/{op}/{n}"] / m[f"map/{op}/{n}"]
            goal = None
            if n >= 100000:
                goal = 0.8 if op.startswith("find") else 1.0
            line(f"{op} at {n} keys", ratio, goal)

    print("heap bytes per entry, table / std::unordered_map")
    for text in memory_lines:
        f = dict(re.findall(r"(\w+)=([\w.()<=]+)", text))
        shape = text.split()[1]
        print(f"  {shape:<14} table {float(f['table_bytes_per_entry']):6.1f}  "
              f"map {float(f['map_bytes_per_entry']):6.1f}")
        line(f"{shape} ratio", float(f["ratio"]), 1.0)


if __name__ == "__main__":
    main()
