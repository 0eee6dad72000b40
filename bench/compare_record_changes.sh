#!/usr/bin/env bash
# Runs bench_record_changes a few times (the machine may be busy) and prints
# the best CPU time of each change and the ratio ours / SQLite (below 1 means
# we are faster).
set -euo pipefail
build=${1:-build-bench}
source "$(dirname "$0")/benchmark_rounds.sh"
ROUNDS=${ROUNDS:-3} run_benchmark_rounds "$build" bench_record_changes
print_cpu_ratios /iterations OurAppend/Shared SqliteInsert/Autocommit OurAppend/Exclusive SqliteInsert/OneTransaction \
  OurModify SqliteUpdate OurDelete SqliteDelete
