#!/usr/bin/env bash
# Runs bench_filters a few times (the machine may be busy) and prints the best
# CPU time of each case and the ratio ours / SQLite (below 1 means we are
# faster): the OCCURS filter over 100,000 memo descriptions, and the keyword
# join's per-row filter at three link-table sizes, whose time per outer row
# must stay flat as the table grows.
set -euo pipefail
build=${1:-build-bench}
source "$(dirname "$0")/benchmark_rounds.sh"
ROUNDS=${ROUNDS:-3} run_benchmark_rounds "$build" bench_filters
tmp=$rounds_dir
/usr/bin/python3 - "$tmp" <<'PY'
import json, sys, glob, collections
best = collections.defaultdict(lambda: float("inf"))
for path in glob.glob(sys.argv[1] + "/run*.json"):
    for b in json.load(open(path))["benchmarks"]:
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
        best[b["name"]] = min(best[b["name"]], b["cpu_time"] * scale)
def line(ours, ref, unit, div):
    print(f"{ours:22s} {best[ours] / div:9.1f} {unit}  {ref:24s} {best[ref] / div:9.1f} {unit}  ratio {best[ours] / best[ref]:.2f}")
line("OurOccurs", "SqliteOccurs", "ms", 1e3)
for links in (10000, 100000, 1000000):
    line(f"OurJoinRow/{links}", f"SqliteJoinRow/{links}", "us", 1.0)
small, large = best["OurJoinRow/10000"], best["OurJoinRow/1000000"]
print(f"join row time at 1,000,000 links / at 10,000 links: {large / small:.2f}")
PY
