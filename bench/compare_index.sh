#!/usr/bin/env bash
# Runs bench_index a few times (the machine may be busy) and prints, per cache
# size, the best CPU time of each side (user + system of the benchmark thread,
# which a busy machine disturbs less than wall time) and the ratio
# ours / SQLite (below 1 means we are faster).
set -euo pipefail
source "$(dirname "$0")/benchmark_rounds.sh"
run_benchmark_rounds "${1:-build-bench}" bench_index
/usr/bin/python3 - "$rounds_dir" <<'PY'
import json, sys, glob, collections
best = collections.defaultdict(lambda: float("inf"))
for path in glob.glob(sys.argv[1] + "/run*.json"):
    runs = json.load(open(path))["benchmarks"]
    cache = None
    for b in runs:
        name = b["name"]
        if "Insert" in name:
            cache = name.split("/")[1]
        side = "ours" if name.startswith("Our") else "sqlite"
        kind = "insert" if "Insert" in name else "lookup"
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        ms = b["cpu_time"] * scale
        best[(cache, kind, side)] = min(best[(cache, kind, side)], ms)
print(f"{'cache':>6} {'operation':<28} {'ours ms':>10} {'SQLite ms':>10} {'ratio':>7}")
for cache in sorted({k[0] for k in best}, key=int):
    for kind, label in (("insert", "insert 1,000,000 keys"), ("lookup", "100,000 lookups")):
        o, s = best[(cache, kind, "ours")], best[(cache, kind, "sqlite")]
        print(f"{cache + ' MB':>6} {label:<28} {o:>10.1f} {s:>10.1f} {o / s:>7.2f}")
PY
