#!/usr/bin/env bash
# Runs bench_expressions a few times (the machine may be busy) and prints the
# best CPU time of the evaluator and of both reference loops, the ratios
# evaluator / reference, and the evaluator's heap allocations per row.
set -euo pipefail
build=${1:-build-bench}
rounds=${ROUNDS:-3}
bin="$build/bench/bench_expressions"
[ -x "$bin" ] || { echo "missing $bin (configure with -DLUMORA_BENCH=ON)"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for i in $(seq "$rounds"); do
  "$bin" --benchmark_format=json --benchmark_out="$tmp/run$i.json" --benchmark_out_format=json >/dev/null
done
/usr/bin/python3 - "$tmp" <<'PY'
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
