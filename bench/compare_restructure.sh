#!/usr/bin/env bash
# Runs bench_restructure a few times (the machine may be busy) and prints the
# best CPU time of each road and the ratio ours / SQLite (below 1 means we
# are faster).
set -euo pipefail
build=${1:-build-bench}
source "$(dirname "$0")/benchmark_rounds.sh"
ROUNDS=${ROUNDS:-3} run_benchmark_rounds "$build" bench_restructure
print_cpu_ratios / OurCopyRoad SqliteCopyRoad OurIndexRoad SqliteIndexRoad
