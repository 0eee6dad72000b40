#!/usr/bin/env bash
# Runs bench_sort a few times (the machine may be busy) and prints the best
# time of each side and the ratio SQLite / data file (above 1 means our sort
# is faster), for the in-memory sort and the sort through run files.
set -euo pipefail
source "$(dirname "$0")/benchmark_rounds.sh"
run_benchmark_rounds "${1:-build-bench}" bench_sort
report_best_seconds "$(cat <<'PY'
theirs = best.get("BM_SqliteOrderBy")
for kind, ours in (("in memory", "BM_SortInMemory"), ("runs", "BM_SortThroughRuns")):
    if ours in best and theirs:
        print(f"sort {kind:9s} data file {best[ours]:.3f} s  SQLite {theirs:.3f} s  "
              f"SQLite / data file = {theirs / best[ours]:.2f}")
PY
)"
