#!/usr/bin/env bash
# Times decoding the 4000 x 3000 GIF and 8-bit RLE BMP of bench_gif_bmp in our
# build and in Pillow (in-process: Image.open on the bytes + load, timeit) on
# the same files, and prints our time as a ratio of Pillow's.
#
# Usage: bench/compare_gif_bmp.sh [release build dir]   (default build-bench)
set -euo pipefail

build=${1:-build-bench}
bench="$build/bench/bench_gif_bmp"
python=/usr/bin/python3
export LUMORA_BENCH_DIR="${TMPDIR:-/tmp}/lumora_bench_gif_bmp"

if [ ! -x "$bench" ]; then
  echo "missing $bench: cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMORA_BENCH=ON && cmake --build $build --target bench_gif_bmp" >&2
  exit 1
fi

# Fastest of seven repetitions, in milliseconds (the least disturbed on a
# shared machine); the first run also writes the files.
ours_ms() {
  "$bench" --benchmark_filter="$1\$" --benchmark_format=csv --benchmark_repetitions=7 \
    --benchmark_report_aggregates_only=true 2>/dev/null |
    "$python" -c "
import csv, sys
rows = [r for r in csv.reader(sys.stdin) if r and r[0].endswith('_min')]
t, unit = float(rows[0][2]), rows[0][4]
print('%.3f' % (t * {'ns': 1e-6, 'us': 1e-3, 'ms': 1.0, 's': 1e3}[unit]))"
}

pillow_ms() {
  "$python" - "$1" <<'PY'
import io, sys, timeit
from PIL import Image
data = open(sys.argv[1], 'rb').read()
def decode():
    im = Image.open(io.BytesIO(data))
    im.load()
print('%.3f' % (min(timeit.repeat(decode, number=1, repeat=7)) * 1000))
PY
}

printf '%-26s %10s %10s %12s\n' file ours_ms pillow_ms ours/pillow
for pair in "DecodeGif/0:picture.gif" "DecodeGif/1:picture.gif" "DecodeRle8Bmp:picture_rle8.bmp"; do
  name=${pair%%:*}
  file=${pair#*:}
  ours=$(ours_ms "$name")
  pil=$(pillow_ms "$LUMORA_BENCH_DIR/$file")
  label=$file
  case $name in */0) label="$file (24-bit)" ;; */1) label="$file (indices)" ;; esac
  "$python" -c "print('%-26s %10.3f %10.3f %12.2f' % ('$label', $ours, $pil, $ours / $pil))"
done
echo "ours: bench_gif_bmp from memory, fastest of 7 (24-bit: colours looked up, as the thumbnail road reads;"
echo "indices: KeepNativeFormat, Pillow's own output); Pillow: open + load from memory (mode P / P), fastest of 7"
