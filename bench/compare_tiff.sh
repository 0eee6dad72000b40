#!/usr/bin/env bash
# Times TIFF decoding (bench_tiff: the registry's TIFF reader into a bitmap)
# against libtiff on the same files, layout by layout: a 4000 x 3000 RGB
# image with LZW and the predictor in strips and in 256 x 256 tiles,
# uncompressed, PackBits, Deflate with the predictor, 16-bit RGB and 8-bit
# grey with LZW and the predictor, and a 4000 x 3000 Group 4 page.
# The references are tiffcp -c none (libtiff decoding the file and writing
# the raw samples, no RGBA expansion: the closer floor of libtiff's decoder)
# and tiff2rgba -c none (decoding into RGBA), whole process, writing their
# uncompressed copy to memory (/dev/shm).
#
# Ours and the two references run in turn, round after round (ours, tiffcp,
# tiff2rgba, ours, ...), so that a change in the machine's load falls on all
# three; ours is one decode in a process of its own, timed by the benchmark
# in thread CPU time, the references by the user + system CPU time of the
# child. Printed per file: the medians in ms of CPU time, and the medians of
# the pair-by-pair ratios ours/tiffcp and ours/tiff2rgba (target <= 1).
#
# Usage: bench/compare_tiff.sh [release build dir]   (default build-bench-tiff)
# RUNS (default 5) rounds after one warm-up round; FILES (names separated by
# spaces) times only those files. The files are made once
# with ImageMagick and tiffcp into $LUMORA_TIFF_DIR (default
# /tmp/lumora_bench_tiff), outside the repository.
set -euo pipefail

build=${1:-build-bench-tiff}
bench="$build/bench/bench_tiff"
cache=${LUMORA_TIFF_DIR:-/tmp/lumora_bench_tiff}
export LUMORA_TIFF_DIR="$cache"
python=/usr/bin/python3
runs=${RUNS:-5}
scratch=/dev/shm
[ -d "$scratch" ] || scratch=/tmp
mkdir -p "$cache"

source "$(dirname "$0")/benchmark_rounds.sh"
require_bench "$build" bench_tiff

if [ ! -f "$cache/rgb_lzw.tif" ]; then
  convert -seed 1 -size 4000x3000 plasma: +noise Gaussian -depth 8 "$cache/rgb.tif"
  tiffcp -c lzw:2 "$cache/rgb.tif" "$cache/rgb_lzw.tif"
  rm -f "$cache/rgb.tif"
fi
# The other layouts of the same pixels, made by libtiff from the LZW file.
make_layout() {
  [ -f "$cache/$1" ] || tiffcp "${@:2}" "$cache/rgb_lzw.tif" "$cache/$1"
}
make_layout rgb_tiled_lzw.tif -c lzw:2 -t -w 256 -l 256
make_layout rgb_none.tif -c none
make_layout rgb_packbits.tif -c packbits
make_layout rgb_zip.tif -c zip:2
if [ ! -f "$cache/rgb16_lzw.tif" ]; then
  convert "$cache/rgb_lzw.tif" -depth 16 "$cache/rgb16.tif"
  tiffcp -c lzw:2 "$cache/rgb16.tif" "$cache/rgb16_lzw.tif"
  rm -f "$cache/rgb16.tif"
fi
if [ ! -f "$cache/grey_lzw.tif" ]; then
  convert "$cache/rgb_lzw.tif" -colorspace Gray -depth 8 -type Grayscale "$cache/grey.tif"
  tiffcp -c lzw:2 "$cache/grey.tif" "$cache/grey_lzw.tif"
  rm -f "$cache/grey.tif"
fi
if [ ! -f "$cache/page_g4.tif" ]; then
  # A typed page: lines of word-sized marks with letter-sized gaps, a few
  # rules and boxes, as a fax or scan of text looks to the coder.
  "$python" - "$cache/page.tif" <<'EOF2'
import random, sys
from PIL import Image, ImageDraw
random.seed(2)
page = Image.new('1', (4000, 3000), 1)
draw = ImageDraw.Draw(page)
for top in range(150, 2850, 60):
    x = 200
    while x < 3700:
        word = random.randint(60, 360)
        for letter in range(x, min(x + word, 3800), 24):
            h = random.choice((26, 26, 34, 40))
            draw.rectangle([letter, top + 40 - h, letter + random.randint(12, 20), top + 40], fill=0)
        x += word + random.randint(20, 40)
for k in range(12):
    y = random.randint(100, 2900)
    draw.rectangle([150, y, 3850, y + 4], fill=0)
draw.rectangle([100, 100, 3900, 2900], outline=0, width=6)
page.save(sys.argv[1])
EOF2
  tiffcp -c g4 "$cache/page.tif" "$cache/page_g4.tif"
  rm -f "$cache/page.tif"
fi


"$python" - "$bench" "$cache" "$scratch" "$runs" <<'EOF2'
import csv, io, resource, statistics, subprocess, sys
bench, cache, scratch, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
import os
files = os.environ.get('FILES', '').split() or [
    'rgb_lzw.tif', 'rgb_tiled_lzw.tif', 'rgb_none.tif', 'rgb_packbits.tif', 'rgb_zip.tif',
    'rgb16_lzw.tif', 'grey_lzw.tif', 'page_g4.tif']

def ours(name):
    out = subprocess.run([bench, '--benchmark_filter=^tiff/%s/' % name.replace('.', '[.]'),
                          '--benchmark_min_time=0.001', '--benchmark_format=csv'],
                         capture_output=True, text=True).stdout
    for r in csv.reader(io.StringIO(out)):
        if r and r[0].strip('"').startswith('tiff/') and len(r) > 4 and r[3]:
            scale = {'ns': 1e-6, 'us': 1e-3, 'ms': 1.0, 's': 1e3}[r[4]]
            return float(r[3]) * scale
    raise SystemExit('bench_tiff gave no time for ' + name)

def child_cpu(cmd):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime) * 1000

def tiffcp(name):
    return child_cpu(['tiffcp', '-c', 'none', cache + '/' + name, scratch + '/lumora_tiffcp.tif'])

def tiff2rgba(name):
    return child_cpu(['tiff2rgba', '-c', 'none', cache + '/' + name, scratch + '/lumora_tiff2rgba.tif'])

print('%-18s %9s %9s %9s %11s %11s' % ('file', 'ours_ms', 'tiffcp', 't2rgba', 'vs_tiffcp', 'vs_t2rgba'))
for name in files:
    ours(name), tiffcp(name), tiff2rgba(name)  # warm the page cache
    o, c, t, rc, rt = [], [], [], [], []
    for _ in range(runs):
        o.append(ours(name)); c.append(tiffcp(name)); t.append(tiff2rgba(name))
        rc.append(o[-1] / c[-1]); rt.append(o[-1] / t[-1])
    print('%-18s %9.1f %9.1f %9.1f %11.3f %11.3f' % (name, statistics.median(o), statistics.median(c),
          statistics.median(t), statistics.median(rc), statistics.median(rt)))
for f in ('lumora_tiffcp.tif', 'lumora_tiff2rgba.tif'):
    try:
        os.remove(scratch + '/' + f)
    except OSError:
        pass
print('CPU time, medians of %d alternating rounds; ratios are medians of the round-by-round ratios' % runs)
EOF2
