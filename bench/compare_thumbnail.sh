#!/usr/bin/env bash
# Times the thumbnail road (bench_thumbnail: scaled JPEG load into 120 x 90,
# Lanczos3, clear metadata, progressive save at quality 75) on twelve
# 4000 x 3000 JPEG files, against
#   - djpeg -scale 1/8 of the same file (the decode floor: the least any
#     thumbnailer on this library must do), per image, whole process;
#   - vipsthumbnail -s 120x90 on all twelve files in one call (its time per
#     image = total / 12, whole process).
# Prints per image: ours, the floor, ours/floor; then the totals and ours/vips.
#
# Usage: bench/compare_thumbnail.sh [release build dir]   (default build-bench-jpeg)
# The pictures are made once with ImageMagick into $LUMORA_THUMB_DIR
# (default /tmp/lumora_bench_thumbnail), outside the repository.
set -euo pipefail

build=${1:-build-bench-jpeg}
bench="$build/bench/bench_thumbnail"
cache=${LUMORA_THUMB_DIR:-/tmp/lumora_bench_thumbnail}
export LUMORA_THUMB_DIR="$cache"
python=/usr/bin/python3
runs=${RUNS:-5}
mkdir -p "$cache"

source "$(dirname "$0")/benchmark_rounds.sh"
require_bench "$build" bench_thumbnail

for i in $(seq -w 1 12); do
  f="$cache/pic$i.jpg"
  [ -f "$f" ] && continue
  echo "making $f" >&2
  convert -seed "$((10#$i))" -size 4000x3000 plasma: +noise Gaussian -quality 90 "$f"
done


# Our time per image: bench_thumbnail's median, in milliseconds.
ours_csv=$("$bench" --benchmark_filter='ThumbnailRoad/' --benchmark_format=csv \
  --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true 2>/dev/null)

ours_ms() {
  printf '%s\n' "$ours_csv" | "$python" -c "
import csv, sys
want = 'ThumbnailRoad/$1_median'
for r in csv.reader(sys.stdin):
    if r and r[0].strip('\"') == want:
        f = {'ns': 1e-6, 'us': 1e-3, 'ms': 1.0, 's': 1e3}[r[4]]
        print('%.2f %.2f' % (float(r[2]) * f, float(r[3]) * f))
        break"
}

printf '%-8s %15s %15s %10s %10s\n' image ours_wall/cpu floor_wall/cpu wall_ratio cpu_ratio
rows=()
for i in $(seq 1 12); do
  f=$(printf '%s/pic%02d.jpg' "$cache" "$i")
  o=$(ours_ms "$i")
  d=$(median_ms djpeg -scale 1/8 -outfile /dev/null "$f")
  rows+=("$o $d")
  "$python" -c "
ow, oc, dw, dc = map(float, '$o $d'.split())
print('%-8s %7.1f/%7.1f %7.1f/%7.1f %10.3f %10.3f' % ('pic$i', ow, oc, dw, dc, ow / dw, oc / dc))"
done

vips_out="$cache/vips"
mkdir -p "$vips_out"
v=$(median_ms vipsthumbnail -s 120x90 -o "$vips_out/%s_thumb.jpg" "$cache"/pic??.jpg)

"$python" - "$v" "${rows[@]}" <<'EOF2'
import sys
vw, vc = map(float, sys.argv[1].split())
rows = [list(map(float, r.split())) for r in sys.argv[2:]]
ow, oc, dw, dc = (sum(r[k] for r in rows) for k in range(4))
print()
print('twelve images, wall (cpu) ms: ours %.1f (%.1f), djpeg -scale 1/8 %.1f (%.1f), vipsthumbnail in one call %.1f (%.1f)'
      % (ow, oc, dw, dc, vw, vc))
print('ours/floor: wall %.3f, cpu %.3f (target <= 1.1)' % (ow / dw, oc / dc))
print('ours/vips:  wall %.3f, cpu %.3f (target < 1)' % (ow / vw, oc / vc))
EOF2
echo "ours: bench_thumbnail ThumbnailRoad, median of $runs, in process (real time / thread CPU time);"
echo "djpeg, vipsthumbnail: whole process, median of $runs (wall / user+system CPU)"
