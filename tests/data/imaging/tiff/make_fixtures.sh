#!/bin/sh
# Makes the TIFF fixtures of this folder with the tools a user has: Pillow
# draws the sources, tiffcp and ImageMagick make the layouts, and a few
# layouts no tool writes (associated alpha, signed and 32-bit integer
# samples) are put together byte by byte below. Run from this folder; the
# files are committed, so a run is only needed to change them.
set -e
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$work" <<'PY'
import os, struct, sys
from PIL import Image
d = sys.argv[1]
w, h = 37, 23
def px(x, y):
    return ((x * 19 + y * 7) % 256, (x * 5 + y * 29) % 256, (x * y * 3 + 60) % 256)
rgb = Image.new('RGB', (w, h)); rgb.putdata([px(x, y) for y in range(h) for x in range(w)]); rgb.save(os.path.join(d, 'rgb.tif'))
bw = Image.new('1', (w, h)); bw.putdata([255 if (x // 3 + y // 2) % 3 == 0 or x * x + y * y < 200 else 0 for y in range(h) for x in range(w)]); bw.save(os.path.join(d, 'bw.tif'))
grey = Image.new('L', (w, h)); grey.putdata([(x * 19 + y * 23) % 256 for y in range(h) for x in range(w)]); grey.save(os.path.join(d, 'grey.tif'))
g16 = Image.new('I;16', (w, h)); g16.putdata([(x * 4999 + y * 2011) % 65536 for y in range(h) for x in range(w)]); g16.save(os.path.join(d, 'grey16.tif'))
cmyk = Image.new('CMYK', (w, h)); cmyk.putdata([((x * 7) % 256, (y * 11) % 256, ((x + y) * 5) % 256, (x * y) % 64) for y in range(h) for x in range(w)]); cmyk.save(os.path.join(d, 'cmyk.tif'))
# Floating-point grey: one picture inside 0..1, one reaching outside it.
unit = Image.new('F', (w, h)); unit.putdata([(x * 13 + y * 7) / 640.0 for y in range(h) for x in range(w)]); unit.save('float32-grey-unit.tif')
wide = Image.new('F', (w, h)); wide.putdata([-20 + (x * 31 + y * 17) * 0.7 for y in range(h) for x in range(w)]); wide.save('float32-grey-wide.tif')

# One strip, little-endian, uncompressed, with the entries given.
# `more`: further entries as (tag, type, count, packed values).
def tiff(path, width, height, samples, bits, data, photometric, extra=None, sample_format=None, compression=1,
         more=()):
    arrays = b''
    entries = []
    def shorts(tag, values):
        nonlocal arrays
        if len(values) <= 2:
            entries.append((tag, 3, len(values), struct.pack('<2H', *(values + [0] * (2 - len(values))))))
        else:
            entries.append((tag, 3, len(values), ('ARRAY', len(arrays))))
            arrays += struct.pack('<%dH' % len(values), *values)
    def long(tag, value):
        entries.append((tag, 4, 1, struct.pack('<I', value)))
    long(256, width); long(257, height); shorts(258, [bits] * samples); shorts(259, [compression]); shorts(262, [photometric])
    long(273, 8); shorts(277, [samples]); long(278, height); long(279, len(data)); shorts(284, [1])
    if extra is not None: shorts(338, [extra])
    if sample_format is not None: shorts(339, [sample_format] * samples)
    for tag, kind, count, packed in more:
        if len(packed) <= 4:
            entries.append((tag, kind, count, packed.ljust(4, b'\0')))
        else:
            entries.append((tag, kind, count, ('ARRAY', len(arrays))))
            arrays += packed
    entries.sort(key=lambda e: e[0])
    arrays_at = 8 + len(data)
    ifd_at = arrays_at + len(arrays)
    out = b'II*\0' + struct.pack('<I', ifd_at) + data + arrays + struct.pack('<H', len(entries))
    for tag, kind, count, value in entries:
        if isinstance(value, tuple): value = struct.pack('<I', arrays_at + value[1])
        out += struct.pack('<HHI', tag, kind, count) + value
    open(path, 'wb').write(out + struct.pack('<I', 0))

# Associated alpha: the straight picture's colours multiplied by alpha, at
# 8 and 16 bits (alpha 0, 7 and 255 among the values).
def alpha(x, y):
    return [0, 7, 255, 128][x % 4] if y == 0 else (x * 23 + y * 41) % 256
straight = [px(x, y) + (alpha(x, y),) for y in range(h) for x in range(w)]
data8 = bytes(v for r, g, b, a in straight for v in (r * a // 255, g * a // 255, b * a // 255, a))
tiff('assoc-rgba8.tif', w, h, 4, 8, data8, 2, extra=1)
def times16(c, a):
    return (c * 257 * a * 257 + 32767) // 65535
data16 = b''.join(struct.pack('<4H', times16(r, a), times16(g, a), times16(b, a), a * 257) for r, g, b, a in straight)
tiff('assoc-rgba16.tif', w, h, 4, 16, data16, 2, extra=1)
greya = bytes(v for r, g, b, a in straight for v in (g * a // 255, a))
tiff('assoc-greya8.tif', w, h, 2, 8, greya, 1, extra=1)
# Samples the reader has no conversion for: refused, never a blank picture.
tiff('refused-uint32-grey.tif', w, h, 1, 32, bytes(4 * w * h), 1)
tiff('refused-float8-grey.tif', w, h, 1, 8, bytes(w * h), 1, sample_format=3)
# Signed grey samples, negative and positive, at 8 and 16 bits: read as
# their bits, as libtiff's tools show them.
signed8 = [(x * 19 + y * 23) % 256 - 128 for y in range(h) for x in range(w)]
tiff('signed-grey8.tif', w, h, 1, 8, struct.pack('<%db' % (w * h), *signed8), 1, sample_format=2)
signed16 = [(x * 4999 + y * 2011) % 65536 - 32768 for y in range(h) for x in range(w)]
tiff('signed-grey16.tif', w, h, 1, 16, struct.pack('<%dh' % (w * h), *signed16), 1, sample_format=2)
# A fourth sample of unspecified data (ExtraSamples 0): not alpha.
tiff('rgb-extra-unknown.tif', w, h, 4, 8, bytes(v for x, y in ((x, y) for y in range(h) for x in range(w))
                                                 for v in px(x, y) + ((x * 23 + y * 41) % 256,)), 2, extra=0)
# Horizontal differencing of 4-bit samples, which no reader undoes.
import zlib
nibbles = bytes(((x * 3 + y) % 16) << 4 | ((x * 3 + y + 1) % 16) for y in range(h) for x in range((w + 1) // 2))
tiff('refused-grey4-zip2.tif', w, h, 1, 4, zlib.compress(nibbles), 1, compression=8,
     more=[(317, 3, 1, struct.pack('<H', 2))])

# YCbCr without JPEG: chroma in blocks of a x d pixels (each block's luma
# samples row by row, then its Cb and Cr, blocks whole past the picture's
# edges), with the luma coefficients and reference black and white given or
# left to their defaults.
def rationals(values):
    return b''.join(struct.pack('<II', int(round(v * 10000)), 10000) for v in values)
def ycbcr(path, block, coefficients=None, reference=None, compression=1, width=w, height=h):
    a, d = block
    data = bytearray()
    for by in range((height + d - 1) // d):
        for bx in range((width + a - 1) // a):
            for dy in range(d):
                for dx in range(a):
                    x, y = bx * a + dx, by * d + dy
                    data.append((x * 19 + y * 7) % 256)
            data += bytes([88 + (bx * 37 + by * 11) % 80, 88 + (bx * 13 + by * 53) % 80])
    more = []
    if block != (2, 2): more.append((530, 3, 2, struct.pack('<2H', *block)))
    if coefficients: more.append((529, 5, 3, rationals(coefficients)))
    if reference: more.append((532, 5, 6, rationals(reference)))
    if compression == 8: data = zlib.compress(bytes(data))
    tiff(path, width, height, 3, 8, bytes(data), 6, compression=compression, more=more)
ycbcr('ycbcr-11.tif', (1, 1))
ycbcr('ycbcr-22-default.tif', (2, 2))
ycbcr('ycbcr-21-zip.tif', (2, 1), compression=8)
ycbcr('ycbcr-42-bt709.tif', (4, 2), coefficients=(0.2126, 0.7152, 0.0722), reference=(16, 235, 128, 240, 128, 240))
ycbcr('ycbcr-44.tif', (4, 4), width=8, height=8)  # (tiff2rgba garbles part blocks of 4 x 4)
ycbcr('ycbcr-11-headroom.tif', (1, 1), reference=(16, 235, 128, 240, 128, 240))
PY
src="$work"
# A CMYK JPEG whose stream says by Adobe's marker that its inks are stored
# complemented (as ImageMagick writes them), as the one strip of a TIFF.
convert "$src/cmyk.tif" -quality 95 cmyk-adobe.jpg
/usr/bin/python3 - <<'PY'
import struct
jpeg = open('cmyk-adobe.jpg', 'rb').read()
w, h = 37, 23
entries = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, 1, 8), (259, 3, 1, 7), (262, 3, 1, 5), (273, 4, 1, 8),
           (277, 3, 1, 4), (278, 4, 1, h), (279, 4, 1, len(jpeg)), (284, 3, 1, 1)]
data = jpeg + (b'\0' if len(jpeg) % 2 else b'')
out = b'II*\0' + struct.pack('<I', 8 + len(data)) + data + struct.pack('<H', len(entries))
for tag, kind, count, value in entries:
    out += struct.pack('<HHII', tag, kind, count, value) if kind == 4 else struct.pack('<HHIHH', tag, kind, count, value, 0)
open('cmyk-jpeg-adobe.tif', 'wb').write(out + struct.pack('<I', 0))
PY
convert "$src/grey.tif" -depth 4 "$src/grey4.tif"
convert "$src/grey.tif" -depth 2 "$src/grey2.tif"
convert "$src/rgb.tif" -depth 16 "$src/rgb16.tif"
# Bytes filled lowest bit first, for every compression and depth.
tiffcp -f lsb2msb -c none "$src/bw.tif" fill2-bw-none.tif
tiffcp -f lsb2msb -c packbits "$src/bw.tif" fill2-bw-packbits.tif
tiffcp -f lsb2msb -c none "$src/grey2.tif" fill2-grey2-none.tif
tiffcp -f lsb2msb -c lzw "$src/grey4.tif" fill2-grey4-lzw.tif
tiffcp -f lsb2msb -c packbits "$src/grey.tif" fill2-grey8-packbits.tif
tiffcp -f lsb2msb -c none "$src/grey16.tif" fill2-grey16-none.tif
tiffcp -f lsb2msb -c zip:2 -B "$src/grey16.tif" fill2-grey16-zip-be.tif
tiffcp -f lsb2msb -c lzw:2 "$src/rgb.tif" fill2-rgb-lzw2.tif
tiffcp -f lsb2msb -c zip -t -w 16 -l 16 "$src/rgb.tif" fill2-rgb-tiles-zip.tif
tiffcp -f lsb2msb -c jpeg "$src/rgb.tif" fill2-rgb-jpeg.tif
# CMYK in JPEG strips and tiles.
tiffcp -c jpeg -r 8 "$src/cmyk.tif" cmyk-jpeg-strips.tif
tiffcp -c jpeg -t -w 16 -l 16 "$src/cmyk.tif" cmyk-jpeg-tiles.tif
tiffcp -c lzw:2 assoc-rgba8.tif assoc-rgba8-lzw.tif
tiffcp -c lzw:2 -B signed-grey16.tif signed-grey16-lzw2-be.tif
# Floating-point samples: 32 and 16 bits, the floating-point predictor,
# separate planes.
tiffcp -c lzw:3 float32-grey-wide.tif float32-grey-wide-lzw3.tif
# (ImageMagick warns about the predictor tag it does not set, and says so
# in its exit status.)
convert "$src/rgb.tif" -define quantum:format=floating-point -depth 32 float32-rgb-unit.tif 2>/dev/null || test -s float32-rgb-unit.tif
convert "$src/rgb.tif" -define quantum:format=floating-point -depth 16 float16-rgb-unit.tif 2>/dev/null || test -s float16-rgb-unit.tif
convert "$src/grey.tif" -define quantum:format=floating-point -depth 64 float64-grey-unit.tif 2>/dev/null || test -s float64-grey-unit.tif
tiffcp -c zip:3 float32-rgb-unit.tif float32-rgb-zip3.tif
# Horizontal differencing of floating-point samples of every width (the
# integer ones are in the reader's tiffcp matrix), the floating-point
# predictor at 64 bits.
tiffcp -c lzw:2 float16-rgb-unit.tif float16-rgb-lzw2.tif
tiffcp -c lzw:2 float32-grey-unit.tif float32-grey-lzw2.tif
tiffcp -c zip:2 float32-rgb-unit.tif float32-rgb-zip2.tif
tiffcp -c zip:2 float64-grey-unit.tif float64-grey-zip2.tif
tiffcp -c lzw:2 -B float64-grey-unit.tif float64-grey-lzw2-be.tif
tiffcp -c lzw:3 float64-grey-unit.tif float64-grey-lzw3.tif
convert "$src/rgb.tif" -define quantum:format=floating-point -depth 32 -interlace Plane -compress zip \
  float32-rgb-planar-zip.tif 2>/dev/null || test -s float32-rgb-planar-zip.tif
# BigTIFF, tiled separate planes, tiled 16-bit RGB with Deflate.
tiffcp -8 -c none "$src/rgb.tif" big-rgb-none.tif
tiffcp -8 -c lzw -B "$src/rgb.tif" big-rgb-lzw-be.tif
tiffcp -8 -c zip -t -w 16 -l 16 "$src/grey16.tif" big-grey16-tiles-zip.tif
tiffcp -c none -p separate -t -w 16 -l 16 "$src/rgb.tif" tiles-planar-rgb-none.tif
tiffcp -c lzw -p separate -t -w 16 -l 16 "$src/rgb.tif" tiles-planar-rgb-lzw.tif
# (tiffcp separates the planes of 8-bit samples only.)
convert "$src/rgb16.tif" -interlace Plane -define tiff:tile-geometry=16x16 -compress lzw -define tiff:predictor=2 \
  tiles-planar-rgb16-lzw2.tif
# Tiles larger than the picture, as writers with one tile size make them.
tiffcp -c zip -t -w 128 -l 128 "$src/rgb16.tif" tiles-rgb16-zip-128.tif
tiffcp -c zip:2 -t -w 256 -l 64 -B "$src/rgb16.tif" tiles-rgb16-zip2-be-256.tif
