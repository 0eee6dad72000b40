#!/usr/bin/env bash
# Runs bench_datafile a few times (the machine may be busy) and prints the best
# time of each side for the million-row append and scan, and the ratio
# SQLite / data file (above 1 means the data file is faster).
set -euo pipefail
source "$(dirname "$0")/benchmark_rounds.sh"
run_benchmark_rounds "${1:-build-bench}" bench_datafile
/usr/bin/python3 - "$rounds_dir" <<'PY'
import json, sys, glob
best = {}
for path in glob.glob(sys.argv[1] + "/run*.json"):
    for b in json.load(open(path))["benchmarks"]:
        name = b["name"].split("/")[0]
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        best[name] = min(best.get(name, float("inf")), b["real_time"] * scale)
for kind, ours, theirs in (("append", "BM_DataFileAppend", "BM_SqliteInsert"),
                           ("scan", "BM_DataFileScan", "BM_SqliteScan")):
    if ours in best and theirs in best:
        print(f"{kind:7s} data file {best[ours]:.3f} s  SQLite {best[theirs]:.3f} s  "
              f"SQLite / data file = {best[theirs] / best[ours]:.2f}")
PY
