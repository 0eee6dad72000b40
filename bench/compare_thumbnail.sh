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

if [ ! -x "$bench" ]; then
  echo "missing $bench: cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMORA_BENCH=ON && cmake --build $build --target bench_thumbnail" >&2
  exit 1
fi

for i in $(seq -w 1 12); do
  f="$cache/pic$i.jpg"
  [ -f "$f" ] && continue
  echo "making $f" >&2
  convert -seed "$((10#$i))" -size 4000x3000 plasma: +noise Gaussian -quality 90 "$f"
done

# Median of $runs wall-clock runs of a command, in milliseconds.
median_ms() {
  local times=()
  "$@" >/dev/null 2>&1  # warm the page cache
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    times+=($(( t1 - t0 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | "$python" -c "
import sys
v = [int(x) for x in sys.stdin.read().split()]
print('%.2f' % (v[len(v) // 2] / 1e6))"
}

# Our time per image: bench_thumbnail's median, in milliseconds.
ours_csv=$("$bench" --benchmark_filter='ThumbnailRoad/' --benchmark_format=csv \
  --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true 2>/dev/null)

ours_ms() {
  printf '%s\n' "$ours_csv" | "$python" -c "
import csv, sys
want = 'ThumbnailRoad/$1_median'
for r in csv.reader(sys.stdin):
    if r and r[0].strip('\"') == want:
        t, unit = float(r[2]), r[4]
        print('%.2f' % (t * {'ns': 1e-6, 'us': 1e-3, 'ms': 1.0, 's': 1e3}[unit]))
        break"
}

printf '%-10s %10s %14s %12s\n' image ours_ms djpeg_1/8_ms ours/floor
total_ours=0
total_floor=0
for i in $(seq 1 12); do
  f=$(printf '%s/pic%02d.jpg' "$cache" "$i")
  o=$(ours_ms "$i")
  d=$(median_ms djpeg -scale 1/8 -outfile /dev/null "$f")
  printf '%-10s %10s %14s %12s\n' "pic$i" "$o" "$d" "$("$python" -c "print('%.3f' % ($o / $d))")"
  total_ours=$("$python" -c "print($total_ours + $o)")
  total_floor=$("$python" -c "print($total_floor + $d)")
done

vips_out="$cache/vips"
mkdir -p "$vips_out"
vips_total=$(median_ms vipsthumbnail -s 120x90 -o "$vips_out/%s_thumb.jpg" "$cache"/pic??.jpg)

"$python" - "$total_ours" "$total_floor" "$vips_total" <<'EOF'
import sys
ours, floor, vips = map(float, sys.argv[1:])
print()
print('twelve images: ours %.1f ms, djpeg -scale 1/8 %.1f ms, vipsthumbnail (one call) %.1f ms' % (ours, floor, vips))
print('per image:     ours %.2f ms, floor %.2f ms, vips %.2f ms' % (ours / 12, floor / 12, vips / 12))
print('ours/floor %.3f (target <= 1.1)   ours/vips %.3f (target < 1)' % (ours / floor, ours / vips))
EOF
echo "ours: bench_thumbnail ThumbnailRoad, median of $runs, in process; djpeg and vipsthumbnail: whole process, median of $runs"
