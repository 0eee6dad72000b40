#!/usr/bin/env bash
# Runs bench_cursor a few times (the machine may be busy) and prints the best
# CPU time of each walk and the ratio ours / SQLite (below 1 means we are
# faster); then counts system calls per 1,000 rows with strict change
# detection on and off (strace -c over the physical walk, less a run that
# only builds the table).
set -euo pipefail
build=${1:-build-bench}
source "$(dirname "$0")/benchmark_rounds.sh"
ROUNDS=${ROUNDS:-3} run_benchmark_rounds "$build" bench_cursor
tmp=$rounds_dir
bin="$build/bench/bench_cursor"
/usr/bin/python3 - "$tmp" <<'PY'
import json, sys, glob, collections
best = collections.defaultdict(lambda: float("inf"))
for path in glob.glob(sys.argv[1] + "/run*.json"):
    for b in json.load(open(path))["benchmarks"]:
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        best[b["name"]] = min(best[b["name"]], b["cpu_time"] * scale)
for ours, ref in [("OurPhysicalWalk", "SqlitePhysicalWalk"), ("OurIndexWalk", "SqliteIndexWalk"),
                  ("OurPhysicalWalkStrict", "SqlitePhysicalWalk"), ("OurIndexWalkStrict", "SqliteIndexWalk")]:
    print(f"{ours:24s} {best[ours]:9.1f} ms  {ref:20s} {best[ref]:9.1f} ms  ratio {best[ours] / best[ref]:.2f}")
PY
# System calls: a table of 100,000 rows (building it under strace is slow),
# one walk each; the run that builds the table alone is subtracted.
rows=100000
count() {
  LUMORA_CURSOR_ROWS=$rows strace -f -c -o "$tmp/strace" "$bin" --benchmark_filter="$1" \
    --benchmark_min_time=0 --benchmark_repetitions=1 >/dev/null 2>&1 || true
  awk '/ total$/ {print $4}' "$tmp/strace" | tail -1
}
base=$(count '^BuildOnly')
for walk in OurPhysicalWalk OurPhysicalWalkStrict OurIndexWalk OurIndexWalkStrict; do
  calls=$(count "^$walk\$")
  echo "$walk: $(( (calls - base) * 1000 / rows )) system calls per 1,000 rows"
done
