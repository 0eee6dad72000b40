#!/usr/bin/env bash
# Runs bench_directory a few times (the machine may be busy) and prints the
# best time per open-and-close cycle of each side and the ratio
# SQLite / directory (above 1 means the directory is faster).
set -euo pipefail
source "$(dirname "$0")/benchmark_rounds.sh"
run_benchmark_rounds "${1:-build-bench}" bench_directory
/usr/bin/python3 - "$rounds_dir" <<'PY'
import json, sys, glob
best = {}
for path in glob.glob(sys.argv[1] + "/run*.json"):
    for b in json.load(open(path))["benchmarks"]:
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        best[b["name"]] = min(best.get(b["name"], float("inf")), b["real_time"] * scale)
ours, theirs = best.get("BM_DirectoryOpenClose"), best.get("BM_SqliteOpenSchema")
if ours and theirs:
    print(f"open+close directory {ours * 1e6:.1f} us  SQLite {theirs * 1e6:.1f} us  "
          f"SQLite / directory = {theirs / ours:.2f}")
PY
