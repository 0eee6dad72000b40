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

#   require_bench <build dir> <program>
#   -> exits with the commands that build the program when it is missing
require_bench() {
  if [ ! -x "$1/bench/$2" ]; then
    echo "missing $1/bench/$2: cmake -S . -B $1 -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMORA_BENCH=ON && cmake --build $1 --target $2" >&2
    exit 1
  fi
}

#   median_ms <command...>
#   -> prints "wall_ms cpu_ms", the medians of $runs runs (default 5) after
#      one run that warms the page cache; cpu = user + system of the child,
#      the fairer figure on a busy machine
median_ms() {
  /usr/bin/python3 - "${runs:-5}" "$@" <<'EOF2'
import resource, subprocess, sys, time
runs, cmd = int(sys.argv[1]), sys.argv[2:]
subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)  # warm the page cache
walls, cpus = [], []
for _ in range(runs):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    walls.append((time.perf_counter() - t0) * 1000)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpus.append((after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime) * 1000)
walls.sort(); cpus.sort()
print('%.2f %.2f' % (walls[len(walls) // 2], cpus[len(cpus) // 2]))
EOF2
}

#   report_best_seconds <python code>     after run_benchmark_rounds
#   -> runs the code with `best`: each benchmark's best real time over the
#      rounds, in seconds, by its name up to the first "/"
report_best_seconds() {
  /usr/bin/python3 - "$rounds_dir" "$1" <<'PY'
import json, sys, glob
best = {}
for path in glob.glob(sys.argv[1] + "/run*.json"):
    for b in json.load(open(path))["benchmarks"]:
        name = b["name"].split("/")[0]
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        best[name] = min(best.get(name, float("inf")), b["real_time"] * scale)
exec(sys.argv[2])
PY
}

#   print_cpu_ratios <cut> <ours> <reference> [<ours> <reference> ...]
#   after run_benchmark_rounds
#   -> per pair, each benchmark's best CPU time over the rounds in ms and the
#      ratio ours / reference (below 1 means we are faster); a benchmark's
#      name is taken up to <cut> ("/" or "/iterations")
print_cpu_ratios() {
  /usr/bin/python3 - "$rounds_dir" "$@" <<'PY'
import json, sys, glob, collections
folder, cut, names = sys.argv[1], sys.argv[2], sys.argv[3:]
best = collections.defaultdict(lambda: float("inf"))
for path in glob.glob(folder + "/run*.json"):
    for b in json.load(open(path))["benchmarks"]:
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        name = b["name"].split(cut)[0]
        best[name] = min(best[name], b["cpu_time"] * scale)
pairs = list(zip(names[0::2], names[1::2]))
ours_width = max(len(ours) for ours, _ in pairs)
ref_width = max(len(ref) for _, ref in pairs)
for ours, ref in pairs:
    print(f"{ours:{ours_width}s} {best[ours]:9.1f} ms  {ref:{ref_width}s} {best[ref]:9.1f} ms  "
          f"ratio {best[ours] / best[ref]:.2f}")
PY
}
