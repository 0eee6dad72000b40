#!/usr/bin/env bash
# Times decoding a 4000 x 3000 RGB PNG, the same with alpha, and a 4000 x 3000
# JP2 (bench_png_jp2, through the image I/O object) against
#   - Pillow: Image.open + load of the same PNGs, timed inside Python (no
#     interpreter start-up);
#   - opj_decompress of the same JP2 to a PPM, whole process (its defaults:
#     strict mode, every component, every resolution and layer, one thread).
# Ours and the references run in turn, round after round, so that a change
# in the machine's load falls on both; all figures are CPU time: ours the
# benchmark's thread CPU time of one decode, Pillow the interpreter's process
# time around the load, opj_decompress the user + system time of the child.
# The PNG is timed twice over: warm, each side's second decode in its process
# (ours after one untimed decode, Pillow in one interpreter that decoded
# before; so is the PNG with alpha), and cold, each side's first decode in a fresh process (Pillow's
# modules imported before the clock starts). Prints the medians and the
# medians of the round-by-round ratios (target <= 1).
#
# Usage: bench/compare_png_jp2.sh [release build dir]   (default build-bench)
# RUNS (default 5) rounds after one warm-up round. The files are made once
# into $LUMORA_PNGJP2_DIR (default /tmp/lumora_bench_png_jp2), outside the
# repository.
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
if [ ! -f "$cache/big_alpha.png" ]; then
  echo "making $cache/big_alpha.png" >&2
  convert "$cache/big.png" \( -size 4000x3000 gradient:gray10-gray90 \) -alpha off -compose copy_opacity \
    -composite -depth 8 -define png:color-type=6 "$cache/big_alpha.png"
fi
if [ ! -f "$cache/big.jp2" ]; then
  echo "making $cache/big.jp2" >&2
  convert "$cache/big.png" "$cache/big.ppm"
  opj_compress -i "$cache/big.ppm" -o "$cache/big.jp2" >/dev/null
fi

"$python" - "$bench" "$cache" "$runs" <<'EOF2'
import csv, io, resource, statistics, subprocess, sys, time
from PIL import Image
bench, cache, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
png, jp2, ppm = cache + '/big.png', cache + '/big.jp2', cache + '/out.ppm'
png_alpha = cache + '/big_alpha.png'

def ours(name, warm=False):
    out = subprocess.run([bench, '--benchmark_filter=^%s' % name, '--benchmark_min_time=0.001',
                          '--benchmark_min_warmup_time=%s' % ('0.001' if warm else '0'),
                          '--benchmark_format=csv'], capture_output=True, text=True).stdout
    for r in csv.reader(io.StringIO(out)):
        if r and r[0].strip('"').startswith(name) and len(r) > 4 and r[3]:
            return float(r[3]) * {'ns': 1e-6, 'us': 1e-3, 'ms': 1.0, 's': 1e3}[r[4]]
    raise SystemExit('bench_png_jp2 gave no time for ' + name)

def pillow(path=png):
    t0 = time.process_time()
    Image.open(path).load()
    return (time.process_time() - t0) * 1000

COLD = """import sys, time
from PIL import Image, PngImagePlugin
Image.init()
t0 = time.process_time()
Image.open(sys.argv[1]).load()
print((time.process_time() - t0) * 1000)
"""

def pillow_cold():
    return float(subprocess.run([sys.executable, '-c', COLD, png], capture_output=True, text=True,
                                check=True).stdout)

def opj():
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(['opj_decompress', '-i', jp2, '-o', ppm], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime) * 1000

rows = {'PNG warm': ([], [], 'Pillow'), 'PNG cold': ([], [], 'Pillow'), 'PNG+alpha warm': ([], [], 'Pillow'),
        'JP2': ([], [], 'opj_decompress')}
# Warms the page cache.
ours('PngDecode'), pillow(), ours('PngAlphaDecode'), pillow(png_alpha), ours('Jp2Decode'), opj()
for _ in range(runs):
    rows['PNG warm'][0].append(ours('PngDecode', True)); rows['PNG warm'][1].append(pillow())
    rows['PNG cold'][0].append(ours('PngDecode')); rows['PNG cold'][1].append(pillow_cold())
    rows['PNG+alpha warm'][0].append(ours('PngAlphaDecode', True))
    rows['PNG+alpha warm'][1].append(pillow(png_alpha))
    rows['JP2'][0].append(ours('Jp2Decode')); rows['JP2'][1].append(opj())
for kind, (o, r, name) in rows.items():
    ratio = statistics.median(a / b for a, b in zip(o, r))
    print('%s 4000x3000 RGB: ours %.1f ms, %s %.1f ms, ours/%s %.3f (target <= 1)' %
          (kind, statistics.median(o), name, statistics.median(r), name, ratio))
print('CPU time, medians of %d alternating rounds; ratios are medians of the round-by-round ratios' % runs)
EOF2
rm -f "$cache/out.ppm"
