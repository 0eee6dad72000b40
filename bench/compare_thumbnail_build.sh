#!/usr/bin/env bash
# The configuration tool's Build Thumbnails over COUNT (default 1000) 4000 x 3000
# JPEG files (twelve distinct pictures, linked under COUNT names), against
#   - the decode floor: djpeg -scale 1/8 of every file, one after the other;
#   - vipsthumbnail -s 120x90 over all files in one call.
# Prints the time per image of each and the ratios floor/ours.
#
# Usage: bench/compare_thumbnail_build.sh [release build dir]   (default build-bench)
set -euo pipefail
build=${1:-build-bench}
count=${COUNT:-1000}
cache=${LUMORA_THUMB_DIR:-/tmp/lumora_bench_thumbnail}
pics=${LUMORA_BUILD_PICS:-/tmp/lumora_bench_build_pics}
bin="$build/bench/bench_thumbnail_build"
[ -x "$bin" ] || { echo "missing $bin (configure with -DLUMORA_BENCH=ON)"; exit 1; }
mkdir -p "$cache" "$pics"
for i in $(seq -w 1 12); do
  f="$cache/pic$i.jpg"
  [ -f "$f" ] || convert -seed "$((10#$i))" -size 4000x3000 plasma: +noise Gaussian -quality 90 "$f"
done
for n in $(seq 1 "$count"); do
  f=$(printf '%s/p%05d.jpg' "$pics" "$n")
  [ -e "$f" ] || ln "$cache/pic$(printf '%02d' $(( (n - 1) % 12 + 1 ))).jpg" "$f"
done
export LUMORA_BUILD_PICS="$pics"
ours=$("$bin" --benchmark_format=csv 2>/dev/null | awk -F, '/^"Build\/1/{print $3} /^"Build\/8/{print $3}')
one=$(echo "$ours" | sed -n 1p); eight=$(echo "$ours" | sed -n 2p)
start=$(date +%s.%N)
for f in "$pics"/*.jpg; do djpeg -scale 1/8 -outfile /dev/null "$f"; done
floor=$(echo "$(date +%s.%N) - $start" | bc)
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
start=$(date +%s.%N)
vipsthumbnail -s 120x90 -o "$tmp/%s_thb.jpg" "$pics"/*.jpg
vips=$(echo "$(date +%s.%N) - $start" | bc)
/usr/bin/python3 - "$count" "$one" "$eight" "$floor" "$vips" <<'PY'
import sys
n = int(sys.argv[1]); one, eight = float(sys.argv[2]) / n, float(sys.argv[3]) / n
floor, vips = float(sys.argv[4]) * 1000 / n, float(sys.argv[5]) * 1000 / n
print(f"per image: build 1 thread {one:.1f} ms, 8 threads {eight:.1f} ms; djpeg -scale 1/8 {floor:.1f} ms; "
      f"vipsthumbnail {vips:.1f} ms")
print(f"floor/build: 1 thread {floor / one:.2f}, 8 threads {floor / eight:.2f}; vips/build (8) {vips / eight:.2f}")
PY
