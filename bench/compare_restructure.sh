#!/usr/bin/env bash
# Runs bench_restructure a few times (the machine may be busy) and prints the
# best CPU time of each road and the ratio ours / SQLite (below 1 means we
# are faster).
set -euo pipefail
build=${1:-build-bench}
source "$(dirname "$0")/benchmark_rounds.sh"
ROUNDS=${ROUNDS:-3} run_benchmark_rounds "$build" bench_restructure
tmp=$rounds_dir
/usr/bin/python3 - "$tmp" <<'PY'
import json, sys, glob, collections
best = collections.defaultdict(lambda: float("inf"))
for path in glob.glob(sys.argv[1] + "/run*.json"):
    for b in json.load(open(path))["benchmarks"]:
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        name = b["name"].split("/")[0]
        best[name] = min(best[name], b["cpu_time"] * scale)
for ours, ref in [("OurCopyRoad", "SqliteCopyRoad"), ("OurIndexRoad", "SqliteIndexRoad")]:
    print(f"{ours:14s} {best[ours]:9.1f} ms  {ref:16s} {best[ref]:9.1f} ms  ratio {best[ours] / best[ref]:.2f}")
PY
