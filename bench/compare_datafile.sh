#!/usr/bin/env bash
# Runs bench_datafile a few times (the machine may be busy) and prints the best
# time of each side for the million-row append and scan, and the ratio
# SQLite / data file (above 1 means the data file is faster).
set -euo pipefail
source "$(dirname "$0")/benchmark_rounds.sh"
run_benchmark_rounds "${1:-build-bench}" bench_datafile
report_best_seconds "$(cat <<'PY'
for kind, ours, theirs in (("append", "BM_DataFileAppend", "BM_SqliteInsert"),
                           ("scan", "BM_DataFileScan", "BM_SqliteScan")):
    if ours in best and theirs in best:
        print(f"{kind:7s} data file {best[ours]:.3f} s  SQLite {best[theirs]:.3f} s  "
              f"SQLite / data file = {best[theirs] / best[ours]:.2f}")
PY
)"
