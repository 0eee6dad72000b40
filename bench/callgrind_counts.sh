#!/usr/bin/env bash
# Instruction counts of the cursor's hot roads under callgrind: the walks in
# physical and index order, the index look-ups, the OCCURS filter, a join row,
# a join statement, restructure, verify and the search requests. A change to
# the cursor compares its figures with those of the commit before it; unlike
# times they do not move with the machine's load.
#
# Each benchmark function is counted from its first call alone (one
# iteration, or the fixed count the benchmark sets), its table built before
# and left out (collection is switched off inside the world's constructor),
# and the figure printed is instructions per iteration. The tables are
# smaller than the timed runs' so that the whole takes a few minutes.
#
#   bench/callgrind_counts.sh [build-dir]     (a Release tree with
#                                              -DLUMORA_BENCH=ON; default build-bench)
# Prints "label  instructions-per-iteration" lines.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
[[ $build = /* ]] || build=$PWD/$build
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

export LUMORA_CURSOR_ROWS=100000 LUMORA_RESTRUCTURE_ROWS=20000 LUMORA_VERIFY_ROWS=100000 \
  LUMORA_SEARCH_FILES=20000 LUMORA_SQL_ROWS=20000

# The world constructors whose work is left out of every count.
worlds=('*TWorld::TWorld(*' '*TFilesWorld::TFilesWorld(*' '*TLinksWorld::TLinksWorld(*' '*TCatalogue::TCatalogue(*'
  '*TDatabase::TDatabase(*' '*TRenumberWorld::TRenumberWorld(*')

# run PROGRAM FILTER ITERATIONS LABEL=FUNCTION
#   FILTER: one benchmark (with what must run before it); FUNCTION: the
#   benchmark's function, or the one it hands its work to; ITERATIONS: what
#   the function's first call runs (1 unless the benchmark fixes a count).
run() {
  local program=$1 filter=$2 iterations=$3 label=${4%%=*} fn=${4#*=}
  # A dump names the function exactly, as the program's symbols spell it.
  local symbol
  symbol=$(nm -C --defined-only "$build/bench/$program" | sed -E 's/^[0-9a-f]+ [a-zA-Z] //' |
    grep -E "^(\(anonymous namespace\)::)?$fn\(benchmark::State&" | grep -v clone | head -1)
  [[ -n $symbol ]] || { echo "no function $fn in $program" >&2; exit 1; }
  local args=("--toggle-collect=$symbol" "--dump-after=$symbol")
  for w in "${worlds[@]}"; do args+=("--toggle-collect=$w"); done
  local dir=$out/$label
  mkdir -p "$dir"
  (cd "$dir" && valgrind --tool=callgrind --collect-atstart=no --compress-strings=no --compress-pos=no \
    --callgrind-out-file="$dir/cg.out" "${args[@]}" "$build/bench/$program" \
    --benchmark_filter="$filter" --benchmark_min_time=0 >"$dir/log" 2>&1) || {
    echo "$program failed; its log:" >&2
    tail -20 "$dir/log" >&2
    exit 1
  }
  [[ -f $dir/cg.out.1 ]] || { echo "no call of $fn in $program" >&2; exit 1; }
  local total
  total=$(sed -nE 's/^summary: ([0-9]+)$/\1/p' "$dir/cg.out.1")
  printf '%-28s %14d\n' "$label" $((total / iterations))
}

# One benchmark per process: callgrind's collection state does not carry
# over from one benchmark's function to the next (exceptions, tail calls).
run bench_cursor '^OurPhysicalWalk$' 1 cursor_walk_physical=OurWalk
run bench_cursor '^OurIndexWalk$' 1 cursor_walk_index=OurWalk
run bench_index '^OurInsert/2/|^OurLookups' 5 index_lookups=OurLookups
run bench_filters '^OurOccurs$' 1 filter_occurs=OurOccurs
run bench_filters '^OurJoinRow/100000$' 1 join_row=OurJoinRow
run bench_sql_statements '^BM_Lumora_JoinOrderBy$' 1 sql_join_order_by=benchsql::RunLumora
run bench_restructure '^OurCopyRoad' 1 restructure_copy=OurCopyRoad
run bench_restructure '^OurIndexRoad' 1 restructure_index=OurIndexRoad
run bench_verify '^OurVerify/0' 2 verify=OurVerify
for search in AnyKeyword AllKeywords AllFiles TextSearch; do
  run bench_sql_search "^BM_Lumora_$search\$" 1 "search_$search=benchsql::RunLumora"
done
