#!/usr/bin/env bash
# Runs bench_datafile a few times (the machine may be busy) and prints the best
# time of each side for the million-row append and scan, and the ratio
# SQLite / data file (above 1 means the data file is faster).
set -euo pipefail
build=${1:-build-bench}
rounds=${ROUNDS:-3}
bin="$build/bench/bench_datafile"
[ -x "$bin" ] || { echo "missing $bin (configure with -DLUMORA_BENCH=ON)"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for i in $(seq "$rounds"); do
  "$bin" --benchmark_format=json --benchmark_out="$tmp/run$i.json" --benchmark_out_format=json >/dev/null
done
/usr/bin/python3 - "$tmp" <<'PY'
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
