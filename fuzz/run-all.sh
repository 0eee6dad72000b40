#!/usr/bin/env bash
# Runs every harness of a fuzzing build tree for a while, several at a time.
#   fuzz/run-all.sh <build tree> [seconds each] [parallel runs]
# Each target keeps its corpus in <tree>/fuzz/corpus/<target> (seeded from
# fuzz/seeds/<target>) and writes crashes, timeouts and leaks to
# <tree>/fuzz/artifacts/<target>/. Exits non-zero when any run found one.
set -uo pipefail
tree=${1:?build tree}
seconds=${2:-60}
parallel=${3:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)
# A smaller quarantine than the sanitizer's 256 MB: recycling all of it at once
# stalls whichever run triggers it for seconds on a loaded machine, which
# libFuzzer would report as a hang of code that takes milliseconds.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=32}

# Longest input per target: table files need room for a few pages.
max_len() {
  case $1 in
    index_file) echo 45000 ;;
    jpeg_read) echo 20000 ;;
    raw) echo 8192 ;;
    pack_read) echo 46000 ;;
    blob_file) echo 16384 ;;
    data_file) echo 8192 ;;
    avi) echo 16384 ;;
    *) echo 4096 ;;
  esac
}

run_one() {
  local target=$1
  local corpus=$tree/fuzz/corpus/$target artifacts=$tree/fuzz/artifacts/$target
  mkdir -p "$corpus" "$artifacts"
  local seeds=()
  [ -d "$here/seeds/$target" ] && seeds=("$here/seeds/$target")
  if "$tree/fuzz/fuzz_$target" "$corpus" "${seeds[@]}" -max_total_time="$seconds" -timeout=2 \
      -rss_limit_mb=2560 -max_len="$(max_len "$target")" -print_final_stats=1 \
      -artifact_prefix="$artifacts/" > "$tree/fuzz/$target.log" 2>&1; then
    echo "fuzz_$target: $(grep -m1 'stat::number_of_executed_units' "$tree/fuzz/$target.log" | awk '{print $2}') runs, nothing found"
  else
    echo "fuzz_$target: FOUND a problem, see $tree/fuzz/$target.log and $artifacts/"
    return 1
  fi
}

targets=()
for harness in "$here"/fuzz_*.cpp; do
  name=$(basename "$harness" .cpp)
  targets+=("${name#fuzz_}")
done

failed=0
running=0
for target in "${targets[@]}"; do
  run_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed
