# Sourced by the comparison scripts: runs a benchmark program several times
# (the machine may be busy, so the scripts keep each benchmark's best) and
# leaves one Google Benchmark JSON file per round in a temporary folder that
# goes when the script exits.
#
#   run_benchmark_rounds <build dir> <program>   e.g. build-bench bench_datafile
#   -> sets rounds_dir (runs in "$rounds_dir"/run<i>.json); ROUNDS (default 3)
run_benchmark_rounds() {
  local bin="$1/bench/$2"
  [ -x "$bin" ] || { echo "missing $bin (configure with -DLUMORA_BENCH=ON)"; exit 1; }
  rounds_dir=$(mktemp -d)
  trap 'rm -rf "$rounds_dir"' EXIT
  local i
  for i in $(seq "${ROUNDS:-3}"); do
    "$bin" --benchmark_format=json --benchmark_out="$rounds_dir/run$i.json" --benchmark_out_format=json >/dev/null
  done
}
