#!/usr/bin/env bash
# Times decoding a 4000 x 3000 RGB PNG and a 4000 x 3000 JP2 (bench_png_jp2,
# through the image I/O object) against
#   - Pillow: Image.open + load of the same PNG, timed inside Python (no
#     interpreter start-up), median of $RUNS;
#   - opj_decompress of the same JP2 to a PPM, whole process, median of $RUNS
#     (its own decode time printed alongside).
# Prints our times, the reference times and the ratios (target <= 1.1).
#
# Usage: bench/compare_png_jp2.sh [release build dir]   (default build-bench)
# The files are made once into $LUMORA_PNGJP2_DIR (default
# /tmp/lumora_bench_png_jp2), outside the repository.
set -euo pipefail

build=${1:-build-bench}
bench="$build/bench/bench_png_jp2"
cache=${LUMORA_PNGJP2_DIR:-/tmp/lumora_bench_png_jp2}
export LUMORA_PNGJP2_DIR="$cache"
python=/usr/bin/python3
runs=${RUNS:-5}
mkdir -p "$cache"

source "$(dirname "$0")/benchmark_rounds.sh"
require_bench "$build" bench_png_jp2

if [ ! -f "$cache/big.png" ]; then
  echo "making $cache/big.png" >&2
  convert -seed 7 -size 4000x3000 plasma: -depth 8 -define png:color-type=2 "$cache/big.png"
fi
if [ ! -f "$cache/big.jp2" ]; then
  echo "making $cache/big.jp2" >&2
  convert "$cache/big.png" "$cache/big.ppm"
  opj_compress -i "$cache/big.ppm" -o "$cache/big.jp2" >/dev/null
fi

ours_csv=$("$bench" --benchmark_format=csv --benchmark_repetitions="$runs" \
  --benchmark_report_aggregates_only=true 2>/dev/null)
ours_ms() {
  printf '%s\n' "$ours_csv" | "$python" -c "
import csv, sys
for r in csv.reader(sys.stdin):
    if r and r[0].strip('\"') in ('$1_median', '$1/real_time_median'):
        f = {'ns': 1e-6, 'us': 1e-3, 'ms': 1.0, 's': 1e3}[r[4]]
        print('%.1f' % (float(r[2]) * f))
        break"
}

pillow=$("$python" - "$cache/big.png" "$runs" <<'EOF2'
import sys, time
from PIL import Image
path, runs = sys.argv[1], int(sys.argv[2])
Image.open(path).load()
times = []
for _ in range(runs):
    t0 = time.perf_counter()
    Image.open(path).load()
    times.append((time.perf_counter() - t0) * 1000)
times.sort()
print('%.1f' % times[len(times) // 2])
EOF2
)

opj=$("$python" - "$cache/big.jp2" "$cache/out.ppm" "$runs" <<'EOF2'
import re, subprocess, sys, time
src, out, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
walls, decodes = [], []
for _ in range(runs + 1):
    t0 = time.perf_counter()
    r = subprocess.run(['opj_decompress', '-i', src, '-o', out], capture_output=True, text=True)
    walls.append((time.perf_counter() - t0) * 1000)
    m = re.search(r'decode time: (\d+) ms', r.stdout + r.stderr)
    decodes.append(float(m.group(1)) if m else float('nan'))
walls, decodes = sorted(walls[1:]), sorted(decodes[1:])
print('%.1f %.1f' % (walls[len(walls) // 2], decodes[len(decodes) // 2]))
EOF2
)

png_ours=$(ours_ms PngDecode)
jp2_ours=$(ours_ms Jp2Decode)
"$python" - "$png_ours" "$pillow" "$jp2_ours" $opj <<'EOF2'
import sys
po, pp, jo, jw, jd = map(float, sys.argv[1:])
print('PNG 4000x3000 RGB: ours %.1f ms, Pillow %.1f ms, ours/Pillow %.3f (target <= 1.1)' % (po, pp, po / pp))
print('JP2 4000x3000 RGB: ours %.1f ms, opj_decompress %.1f ms whole process (%.1f ms its decode), '
      'ours/opj_decompress %.3f, ours/its decode %.3f (target <= 1.1)' % (jo, jw, jd, jo / jw, jo / jd))
EOF2
echo "ours: bench_png_jp2, median of $runs, real time in process"
