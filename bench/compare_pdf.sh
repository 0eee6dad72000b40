#!/usr/bin/env bash
# Times saving a 4000 x 3000 RGB image as a one-page PDF with JPEG compression
# at quality 80 (bench_pdf, through the image I/O object, pixels in memory)
# against, on the same pixels:
#   - img2pdf: Pillow encodes the JPEG (quality 80, libjpeg-turbo as ours) and
#     img2pdf wraps it into the PDF written to a file, timed inside Python with
#     the pixels already loaded, median of $RUNS; img2pdf's wrapping alone is
#     printed alongside;
#   - ImageMagick convert big.ppm -compress jpeg -quality 80 out.pdf, whole
#     process, median of $RUNS; the same less convert's reading of the PPM
#     (convert big.ppm null:) is printed alongside. Debian's ImageMagick
#     policy forbids writing PDF, so convert runs in a private mount namespace
#     (unshare) that sees a copy of the policy without that line; nothing on
#     the machine changes.
# Prints our time, the reference times and the ratios (target <= 1.0).
#
# Usage: bench/compare_pdf.sh [release build dir]   (default build-bench)
# The pixels are made once into $LUMORA_PDF_DIR (default
# /tmp/lumora_bench_pdf), outside the repository.
set -euo pipefail

build=${1:-build-bench}
bench="$build/bench/bench_pdf"
cache=${LUMORA_PDF_DIR:-/tmp/lumora_bench_pdf}
export LUMORA_PDF_DIR="$cache"
python=/usr/bin/python3
runs=${RUNS:-5}
mkdir -p "$cache"

if [ ! -x "$bench" ]; then
  echo "missing $bench: cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMORA_BENCH=ON && cmake --build $build --target bench_pdf" >&2
  exit 1
fi

if [ ! -f "$cache/big.ppm" ]; then
  echo "making $cache/big.ppm" >&2
  /usr/bin/convert -seed 7 -size 4000x3000 plasma: -depth 8 "$cache/big.ppm"
fi

ours_csv=$("$bench" --benchmark_format=csv --benchmark_repetitions="$runs" \
  --benchmark_report_aggregates_only=true 2>/dev/null)
ours=$(printf '%s\n' "$ours_csv" | "$python" -c "
import csv, sys
for r in csv.reader(sys.stdin):
    if r and r[0].strip('\"') in ('PdfJpegSave_median', 'PdfJpegSave/real_time_median'):
        f = {'ns': 1e-6, 'us': 1e-3, 'ms': 1.0, 's': 1e3}[r[4]]
        print('%.1f' % (float(r[2]) * f))
        break")

img2pdf_ms=$("$python" - "$cache/big.ppm" "$cache/img2pdf.pdf" "$runs" <<'EOF2'
import io, sys, time
import img2pdf
from PIL import Image
src, out, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
im = Image.open(src)
im.load()
def save():
    buf = io.BytesIO()
    im.save(buf, format='JPEG', quality=80)
    t1 = time.perf_counter()
    data = img2pdf.convert(buf.getvalue())
    with open(out, 'wb') as f:
        f.write(data)
    return time.perf_counter() - t1
save()
totals, wraps = [], []
for _ in range(runs):
    t0 = time.perf_counter()
    wrap = save()
    totals.append((time.perf_counter() - t0) * 1000)
    wraps.append(wrap * 1000)
totals.sort(); wraps.sort()
print('%.1f %.1f' % (totals[len(totals) // 2], wraps[len(wraps) // 2]))
EOF2
)

policy="$cache/policy.xml"
sed '/pattern="PDF"/d' /etc/ImageMagick-6/policy.xml > "$policy"
magick_ms=$(unshare -rm sh -c "mount --bind '$policy' /etc/ImageMagick-6/policy.xml && exec '$python' - '$cache' '$runs'" <<'EOF2'
import subprocess, sys, time
cache, runs = sys.argv[1], int(sys.argv[2])
def median(command):
    times = []
    for _ in range(runs + 1):
        t0 = time.perf_counter()
        subprocess.run(command, check=True)
        times.append((time.perf_counter() - t0) * 1000)
    times = sorted(times[1:])
    return times[len(times) // 2]
save = median(['/usr/bin/convert', cache + '/big.ppm', '-compress', 'jpeg', '-quality', '80', cache + '/magick.pdf'])
read = median(['/usr/bin/convert', cache + '/big.ppm', 'null:'])
print('%.1f %.1f' % (save, read))
EOF2
) || magick_ms="nan nan"

"$python" - "$ours" $img2pdf_ms $magick_ms <<'EOF2'
import sys
ours, img2pdf, wrap, magick, read = map(float, sys.argv[1:])
print('PDF, JPEG q80, 4000x3000 RGB: ours %.1f ms' % ours)
print('  img2pdf (Pillow JPEG encode + img2pdf + file) %.1f ms (img2pdf wrapping alone %.1f ms), '
      'ours/img2pdf %.3f (target <= 1.0)' % (img2pdf, wrap, ours / img2pdf))
print('  ImageMagick convert %.1f ms whole process (%.1f ms less reading the PPM), '
      'ours/convert %.3f, ours/(convert less reading) %.3f (target <= 1.0)'
      % (magick, magick - read, ours / magick, ours / (magick - read)))
EOF2
echo "ours: bench_pdf, median of $runs, real time in process; sizes: $(stat -c %s "$cache/ours.pdf" "$cache/img2pdf.pdf" "$cache/magick.pdf" 2>/dev/null | tr '\n' ' ')"
