// The camera raw fixture the raw reader's tests share: a Python program
// (Pillow for the preview) that writes a tiny DNG.
#pragma once

namespace raw_test {

// A DNG: IFD 0 holds a 32 x 24 baseline JPEG preview, its SubIFD the
// sensor data (RGGB, 16 bits, uncompressed) with an identity colour matrix.
constexpr const char* kMakeDng = R"(import sys, struct, io
from PIL import Image
out, W, H, make = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
pv = Image.new('RGB', (32, 24))
pv.putdata([((x * 8) % 256, (y * 10) % 256, 128) for y in range(24) for x in range(32)])
buf = io.BytesIO(); pv.save(buf, 'JPEG', quality=90); jpeg = buf.getvalue()
raw = bytearray()
for y in range(H):
    for x in range(W):
        c = (y % 2) * 2 + (x % 2)
        base = [900 + 40 * x, 1500 + 20 * y, 1500 + 20 * y, 700 + 30 * (x + y)][c]
        raw += struct.pack('<H', min(base * 4, 65535))
SHORT, LONG, RATIONAL, SRATIONAL, ASCII, BYTE = 3, 4, 5, 10, 2, 1
def pack(kind, values):
    if kind == ASCII: return values.encode() + b'\0'
    if kind == BYTE: return bytes(values)
    if kind == SHORT: return b''.join(struct.pack('<H', v) for v in values)
    if kind == LONG: return b''.join(struct.pack('<I', v) for v in values)
    return b''.join(struct.pack('<ii' if kind == SRATIONAL else '<II', *v) for v in values)
def count(kind, values): return len(values) + 1 if kind == ASCII else len(values)
jpeg_at = 8
raw_at = jpeg_at + len(jpeg) + (len(jpeg) & 1)
ifd0_at = raw_at + len(raw)
ifd0 = [(254, LONG, [1]), (256, LONG, [32]), (257, LONG, [24]), (258, SHORT, [8, 8, 8]), (259, SHORT, [7]),
        (262, SHORT, [6]), (271, ASCII, make), (272, ASCII, 'Test Camera'), (273, LONG, [jpeg_at]),
        (277, SHORT, [3]), (278, LONG, [24]), (279, LONG, [len(jpeg)]), (330, LONG, [0]),
        (50706, BYTE, [1, 4, 0, 0]), (50708, ASCII, make + ' Test Camera'),
        (50721, SRATIONAL, [(1, 1), (0, 1), (0, 1), (0, 1), (1, 1), (0, 1), (0, 1), (0, 1), (1, 1)]),
        (50728, RATIONAL, [(1, 2), (1, 1), (1, 2)]), (50778, SHORT, [21])]
sub = [(254, LONG, [0]), (256, LONG, [W]), (257, LONG, [H]), (258, SHORT, [16]), (259, SHORT, [1]),
       (262, SHORT, [32803]), (273, LONG, [raw_at]), (277, SHORT, [1]), (278, LONG, [H]), (279, LONG, [len(raw)]),
       (284, SHORT, [1]), (33421, SHORT, [2, 2]), (33422, BYTE, [0, 1, 1, 2]), (50717, LONG, [65535])]
size = lambda ifd: 2 + 12 * len(ifd) + 4
sub_at = ifd0_at + size(ifd0)
extra_at = sub_at + size(sub)
ifd0 = [(t, k, [sub_at]) if t == 330 else (t, k, v) for t, k, v in ifd0]
extra = bytearray()
def emit(ifd):
    out = struct.pack('<H', len(ifd))
    for tag, kind, values in sorted(ifd):
        data = pack(kind, values)
        if len(data) <= 4:
            out += struct.pack('<HHI', tag, kind, count(kind, values)) + data.ljust(4, b'\0')
        else:
            out += struct.pack('<HHII', tag, kind, count(kind, values), extra_at + len(extra))
            extra.extend(data)
            if len(extra) & 1: extra.append(0)
    return out + struct.pack('<I', 0)
body = emit(ifd0) + emit(sub)
open(out, 'wb').write(b'II*\0' + struct.pack('<I', ifd0_at) + jpeg + (b'\0' if len(jpeg) & 1 else b'') + bytes(raw) + body + bytes(extra))
)";

}  // namespace raw_test
