#!/usr/bin/env bash
# Times Lanczos3 resampling into 120 x 90 (500 x 375 and 4000 x 3000, 24-bit)
# in our build, in Pillow (LANCZOS, in-process, timeit) and with the vips
# command line (`vips resize`, whole process, with and without its start-up
# cost), and prints our time as a ratio of each.
#
# Usage: bench/compare_resample.sh [release build dir]   (default build-bench-resample)
set -euo pipefail

build=${1:-build-bench-resample}
bench="$build/bench/bench_resample"
cache="${TMPDIR:-/tmp}/lumora_bench_resample"
python=/usr/bin/python3
mkdir -p "$cache"

source "$(dirname "$0")/benchmark_rounds.sh"
require_bench "$build" bench_resample

# The same picture bench_resample.cpp makes: blue = x*255/w, green = y*255/h,
# red = a hash of x and y.
make_picture() {
  local w=$1 h=$2 out=$3
  [ -f "$out" ] && return
  "$python" - "$w" "$h" "$out" <<'EOF'
import sys
from PIL import Image
w, h, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
px = bytearray(w * h * 3)
blue = [x * 255 // w for x in range(w)]
for y in range(h):
    base = y * w * 3
    g = y * 255 // h
    hy = (y * 40503) & 0xFFFFFFFF
    for x in range(w):
        noise = ((x * 2654435761) & 0xFFFFFFFF) ^ hy
        i = base + 3 * x
        px[i] = (noise >> 13) & 0xFF
        px[i + 1] = g
        px[i + 2] = blue[x]
Image.frombytes("RGB", (w, h), bytes(px)).save(out)
EOF
}

# Milliseconds per run of a command: hyperfine when installed, else a loop.
time_command_ms() {
  local runs=$1
  shift
  if command -v hyperfine >/dev/null 2>&1; then
    hyperfine -N --warmup 2 --runs "$runs" --export-json "$cache/hf.json" "$*" >/dev/null
    "$python" -c "import json;print('%.2f'%(json.load(open('$cache/hf.json'))['results'][0]['mean']*1000))"
  else
    "$@" >/dev/null 2>&1
    local t0 t1
    t0=$(date +%s%N)
    for _ in $(seq "$runs"); do "$@" >/dev/null 2>&1; done
    t1=$(date +%s%N)
    "$python" -c "print('%.2f'%(($t1-$t0)/$runs/1e6))"
  fi
}

ours_ms() {
  local w=$1 h=$2
  "$bench" --benchmark_filter="ResampleLanczos/$w/$h\$" --benchmark_format=csv \
    --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null |
    "$python" -c "
import csv, sys
rows = [r for r in csv.reader(sys.stdin) if r and r[0].endswith('_median')]
# columns: name, iterations, real_time, cpu_time, time_unit
t, unit = float(rows[0][2]), rows[0][4]
print('%.3f' % (t * {'ns': 1e-6, 'us': 1e-3, 'ms': 1.0, 's': 1e3}[unit]))"
}

pillow_ms() {
  "$python" - "$1" <<'EOF'
import sys, timeit
from PIL import Image
im = Image.open(sys.argv[1]); im.load()
n = 200 if im.size[0] * im.size[1] < 1_000_000 else 10
ts = sorted(timeit.repeat(lambda: im.resize((120, 90), Image.Resampling.LANCZOS), number=n, repeat=5))
t = ts[2] / n
print('%.3f' % (t * 1000))
EOF
}

# vips's own pipeline time (its --vips-progress "done in" line), the median of
# five runs: the work without process start-up and module loading.
vips_pipeline_ms() {
  for _ in 1 2 3 4 5; do
    vips "$@" --vips-progress 2>&1 | tr '\r' '\n' | sed -n 's/.*done in \([0-9.]*\)s.*/\1/p' | tail -1
  done | sort -g | sed -n 3p | "$python" -c "import sys; print('%.2f' % (float(sys.stdin.read()) * 1000))"
}

printf '%-10s %10s %10s %12s %16s %12s %12s\n' size ours_ms pillow_ms vips_cli_ms vips_pipeline_ms ours/pillow ours/vips
for size in 500x375 4000x3000; do
  w=${size%x*}
  h=${size#*x}
  make_picture "$w" "$h" "$cache/pic_$size.ppm"
  [ -f "$cache/pic_$size.v" ] || vips copy "$cache/pic_$size.ppm" "$cache/pic_$size.v"
  sx=$("$python" -c "print(120/$w)")
  sy=$("$python" -c "print(90/$h)")
  ours=$(ours_ms "$w" "$h")
  pil=$(pillow_ms "$cache/pic_$size.ppm")
  cli=$(time_command_ms 10 vips resize "$cache/pic_$size.v" "$cache/out.v" "$sx" --vscale "$sy" --kernel lanczos3)
  pipe=$(vips_pipeline_ms resize "$cache/pic_$size.v" "$cache/out.v" "$sx" --vscale "$sy" --kernel lanczos3)
  "$python" - "$size" "$ours" "$pil" "$cli" "$pipe" <<'EOF'
import sys
size, ours, pil, cli, pipe = sys.argv[1], *map(float, sys.argv[2:])
print('%-10s %10.3f %10.3f %12.2f %16.2f %12.2f %12.3f' % (size, ours, pil, cli, pipe, ours / pil, ours / pipe))
EOF
done
echo "ours: bench_resample, median of 5; Pillow: median of 5 timeit runs; vips_cli: whole process per run;"
echo "vips_pipeline: vips's own time for the resize (--vips-progress, median of 5); ours/vips uses it"
