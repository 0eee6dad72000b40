#!/usr/bin/env bash
# Runs bench_expressions a few times (the machine may be busy) and prints the
# best CPU time of the evaluator and of both reference loops, the ratios
# evaluator / reference, and the evaluator's heap allocations per row.
set -euo pipefail
source "$(dirname "$0")/benchmark_rounds.sh"
run_benchmark_rounds "${1:-build-bench}" bench_expressions
/usr/bin/python3 - "$rounds_dir" <<'PY'
import json, sys, glob, collections
best = collections.defaultdict(lambda: float("inf"))
allocs = 0.0
for path in glob.glob(sys.argv[1] + "/run*.json"):
    for b in json.load(open(path))["benchmarks"]:
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        best[b["name"]] = min(best[b["name"]], b["cpu_time"] * scale)
        allocs = max(allocs, b.get("allocs_per_row", 0.0))
engine = best["BM_EngineOccurs"]
label = 'OCCURS("SUN" IN UPPER(Description)) > 0, 100,000 rows'
print(f"{label:<58} {engine:>8.1f} ms")
for name, label in (("BM_UpperMemmemCount", "upper-case + memmem counting loop"),
                    ("BM_UpperMemmem", "upper-case + memmem, first hit only")):
    print(f"{label:<58} {best[name]:>8.1f} ms  ratio {engine / best[name]:.2f}")
print(f"{'evaluator heap allocations per row after warm-up':<58} {allocs:>8.3f}")
PY
