#!/usr/bin/env bash
# Runs bench_verify a few times (the machine may be busy) and prints the best
# wall and CPU time of verify and of repair with index rebuild against
# SQLite's integrity check and REINDEX, with the ratios ours / SQLite (below
# 1 means we are faster; on a busy machine the CPU ratio is the fair one).
set -euo pipefail
build=${1:-build-bench}
source "$(dirname "$0")/benchmark_rounds.sh"
ROUNDS=${ROUNDS:-2} run_benchmark_rounds "$build" bench_verify
tmp=$rounds_dir
/usr/bin/python3 - "$tmp" <<'PY'
import json, sys, glob, collections
best = collections.defaultdict(lambda: float("inf"))
cpu = collections.defaultdict(lambda: float("inf"))
for path in glob.glob(sys.argv[1] + "/run*.json"):
    for b in json.load(open(path))["benchmarks"]:
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        name = b["name"].replace("/iterations:2", "")
        best[name] = min(best[name], b["real_time"] * scale)
        cpu[name] = min(cpu[name], b["cpu_time"] * scale)
# /0: the session's default index cache (2 pages per index); /2097152: 2 MB
# per index, about SQLite's default page cache.
for ours, ref in [("OurVerify/0", "SqliteIntegrityCheck"), ("OurVerify/2097152", "SqliteIntegrityCheck"),
                  ("OurRepairRebuild/0", "SqliteReindex"), ("OurRepairRebuild/2097152", "SqliteReindex")]:
    print(f"{ours:26s} {best[ours]:9.1f} ms  {ref:22s} {best[ref]:9.1f} ms  ratio {best[ours] / best[ref]:.2f}"
          f"   CPU {cpu[ours]:9.1f} ms / {cpu[ref]:9.1f} ms  ratio {cpu[ours] / cpu[ref]:.2f}")
PY
