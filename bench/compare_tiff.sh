#!/usr/bin/env bash
# Times TIFF decoding (bench_tiff: the registry's TIFF reader into a bitmap)
# on a 4000 x 3000 RGB image with LZW and the predictor and on a 4000 x 3000
# Group 4 page, against tiff2rgba (libtiff) on the same files, whole process,
# writing its uncompressed RGBA copy to memory (/dev/shm).
# Prints, per file: ours and tiff2rgba in ms and MB/s of decoded samples, and
# ours/tiff2rgba (target <= 1). tiffcp -c none (libtiff decoding the file
# and writing the raw samples, no RGBA expansion) is timed too, as the
# closer floor of libtiff's decoder alone.
#
# Usage: bench/compare_tiff.sh [release build dir]   (default build-bench-tiff)
# The files are made once with ImageMagick and tiffcp into $LUMORA_TIFF_DIR
# (default /tmp/lumora_bench_tiff), outside the repository.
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


ours_csv=$("$bench" --benchmark_format=csv --benchmark_repetitions="$runs" \
  --benchmark_report_aggregates_only=true 2>/dev/null)

ours_ms() {
  printf '%s\n' "$ours_csv" | "$python" -c "
import csv, sys
want = '$1/real_time_median'
for r in csv.reader(sys.stdin):
    if r and r[0].strip('\"') == want:
        f = {'ns': 1e-6, 'us': 1e-3, 'ms': 1.0, 's': 1e3}[r[4]]
        print('%.2f %.2f' % (float(r[2]) * f, float(r[3]) * f))
        break"
}

printf '%-12s %16s %16s %16s %10s %10s %10s %10s\n' file ours_wall/cpu tiff2rgba_w/c tiffcp_w/c ours_MB/s t2rgba_MB/s vs_t2rgba vs_tiffcp
for row in "BM_TiffRgbLzw rgb_lzw.tif 3" "BM_TiffG4Page page_g4.tif 1"; do
  set -- $row
  o=$(ours_ms "$1")
  t=$(median_ms tiff2rgba -c none "$cache/$2" "$scratch/lumora_tiff2rgba.tif")
  c=$(median_ms tiffcp -c none "$cache/$2" "$scratch/lumora_tiffcp.tif")
  rm -f "$scratch/lumora_tiff2rgba.tif" "$scratch/lumora_tiffcp.tif"
  "$python" -c "
ow, oc, tw, tc, cw, cc = map(float, '$o $t $c'.split())
mb = 4000 * 3000 * $3 / 1e6
print('%-12s %7.1f/%7.1f %7.1f/%7.1f %7.1f/%7.1f %10.1f %10.1f %10.3f %10.3f' % ('$2', ow, oc, tw, tc, cw, cc, mb / ow * 1000, mb / tw * 1000, oc / tc, oc / cc))"
done
echo "ours: bench_tiff, median of $runs, in process (real time / thread CPU time);"
echo "tiff2rgba, tiffcp: whole process writing an uncompressed copy to $scratch, median of $runs (wall / user+system CPU);"
echo "the ratios are of CPU time"
