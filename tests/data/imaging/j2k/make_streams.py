#!/usr/bin/python3
# Makes the JPEG 2000 streams of this folder: sound code streams that
# opj_decompress decodes while it warns. opj_compress writes the streams and
# the edits below make what other encoders write:
# - pterm-*.j2k: predictable termination, each code-block cut at a pass
#   that is no termination point (as rate control cuts it), keeping every
#   byte of the block (long) or fewer than the passes left use (short);
# - sop-left-out.*: SOP markers allowed by the coding style, left out
#   before some packets of each tile (the marker is optional per packet).
# Run from this folder with /usr/bin/python3; the files are committed, so
# a run is only needed to change them. "make_streams.py drop-sop IN OUT"
# leaves out every SOP marker of the code stream or JP2 file IN (the tests
# use it on streams they make).
import os, random, shutil, struct, subprocess, sys, tempfile


def source(name, width, height, seed):
    from PIL import Image
    random.seed(seed)
    im = Image.new('RGB', (width, height))
    im.putdata([((x * 5 + y * 3 + random.randrange(30)) % 256, (x * y // 4 + random.randrange(20)) % 256,
                 (200 - x - y + random.randrange(50)) % 256) for y in range(height) for x in range(width)])
    path = os.path.join(WORK, name)
    im.save(path)
    return path


def compress(src, options, name):
    path = os.path.join(WORK, name)
    subprocess.run(['opj_compress', '-i', src, '-o', path] + options.split(), check=True, capture_output=True)
    return open(path, 'rb').read()


# --- Code streams as main header and tile-parts -----------------------------

def tile_parts(cs):
    """(main header, [(SOT..SOD header, data)]) of a code stream ending in EOC."""
    at = cs.find(b'\xff\x90')
    main, parts = cs[:at], []
    while cs[at:at + 2] == b'\xff\x90':
        psot = struct.unpack('>I', cs[at + 6:at + 10])[0]
        end = at + psot if psot else len(cs) - 2
        sod = cs.find(b'\xff\x93', at) + 2
        parts.append((cs[at:sod], cs[sod:end]))
        at = end
    assert cs[at:] == b'\xff\xd9'
    return main, parts


def join(main, parts):
    out = bytearray(main)
    for header, data in parts:
        header = bytearray(header)
        struct.pack_into('>I', header, 6, len(header) + len(data))
        out += header + data
    return bytes(out + b'\xff\xd9')


def jp2_code_stream(jp2):
    """(offset, length) of the contents of the jp2c box."""
    at = 0
    while at < len(jp2):
        length, kind = struct.unpack('>I4s', jp2[at:at + 8])
        if kind == b'jp2c':
            return at + 8, (length or len(jp2) - at) - 8
        at += length
    raise ValueError('no jp2c box')


def replace_jp2_code_stream(jp2, cs):
    at, length = jp2_code_stream(jp2)
    return jp2[:at - 8] + struct.pack('>I', len(cs) + 8) + b'jp2c' + cs + jp2[at + length:]


# --- Packet headers of one code-block (JPEG 2000 bit stuffing) ---------------

class BitReader:
    def __init__(self, data, pos):
        self.d, self.pos, self.byte, self.ct = data, pos, 0, 0

    def bit(self):
        if self.ct == 0:
            self.ct = 7 if self.byte == 0xFF else 8
            self.byte = self.d[self.pos]
            self.pos += 1
        self.ct -= 1
        return (self.byte >> self.ct) & 1

    def bits(self, n):
        v = 0
        for _ in range(n):
            v = v << 1 | self.bit()
        return v

    def end(self):
        return self.pos + (1 if self.byte == 0xFF and self.ct == 0 else 0)


class BitWriter:
    def __init__(self):
        self.out, self.byte, self.ct = bytearray(), 0, 8

    def bit(self, b):
        if self.ct == 0:
            self.out.append(self.byte)
            self.ct = 7 if self.byte == 0xFF else 8
            self.byte = 0
        self.ct -= 1
        self.byte |= b << self.ct

    def bits(self, v, n):
        for i in range(n - 1, -1, -1):
            self.bit((v >> i) & 1)

    def bytes(self):
        self.out.append(self.byte)
        if self.byte == 0xFF:
            self.out.append(0)
        return bytes(self.out)


def read_pass_count(r):
    if not r.bit():
        return 1
    if not r.bit():
        return 2
    n = r.bits(2)
    if n != 3:
        return 3 + n
    n = r.bits(5)
    return 6 + n if n != 31 else 37 + r.bits(7)


def write_pass_count(w, n):
    if n == 1:
        w.bit(0)
    elif n == 2:
        w.bits(0b10, 2)
    elif n <= 5:
        w.bits(0b11, 2), w.bits(n - 3, 2)
    elif n <= 36:
        w.bits(0b1111, 4), w.bits(n - 6, 5)
    else:
        w.bits(0b111111111, 9), w.bits(n - 37, 7)


def log2(n):
    return n.bit_length() - 1


def read_block_header(d, pos):
    """A first layer's packet of one code-block: (zero bit-planes, passes, length, end)."""
    r = BitReader(d, pos)
    assert r.bit() == 1 and r.bit() == 1, 'packet or block empty'
    zero = 0
    while r.bit() == 0:
        zero += 1
    passes = read_pass_count(r)
    lblock = 3
    while r.bit() == 1:
        lblock += 1
    length = r.bits(lblock + log2(passes))
    return zero, passes, length, r.end()


def write_block_header(zero, passes, length):
    w = BitWriter()
    w.bit(1), w.bit(1)
    for _ in range(zero):
        w.bit(0)
    w.bit(1)
    write_pass_count(w, passes)
    lblock = 3
    while length >= 1 << (lblock + log2(passes)):
        lblock += 1
    for _ in range(lblock - 3):
        w.bit(1)
    w.bit(0)
    w.bits(length, lblock + log2(passes))
    return w.bytes()


# --- Predictable termination, blocks cut at a pass ---------------------------

def pterm_cut(cs, drop, keep):
    """Each one-block packet keeps all but `drop` passes and `keep`(its bytes) bytes."""
    main, parts = tile_parts(cs)
    (header, data), = parts
    out, pos = bytearray(), 0
    while pos < len(data):
        assert data[pos:pos + 4] == b'\xff\x91\x00\x04'
        out += data[pos:pos + 6]
        zero, passes, length, end = read_block_header(data, pos + 6)
        body = data[end:end + length]
        body = body[:keep(len(body))]
        out += write_block_header(zero, passes - drop, len(body)) + body
        pos = end + length
    return join(main, [(header, bytes(out))])


# --- SOP markers left out ----------------------------------------------------

def drop_sop(cs, left_out):
    """Leaves out the SOP marker of each packet whose number `left_out` takes."""
    main, parts = tile_parts(cs)
    edited = []
    for header, data in parts:
        out, pos = bytearray(), 0
        while pos < len(data):
            if data[pos:pos + 4] == b'\xff\x91\x00\x04' and left_out(struct.unpack('>H', data[pos + 4:pos + 6])[0]):
                pos += 6
                continue
            out.append(data[pos])
            pos += 1
        edited.append((header, bytes(out)))
    return join(main, edited)


def drop_sop_file(src, dst, left_out=lambda number: True):
    data = open(src, 'rb').read()
    if data[:2] == b'\xff\x4f':
        data = drop_sop(data, left_out)
    else:
        at, length = jp2_code_stream(data)
        data = replace_jp2_code_stream(data, drop_sop(data[at:at + length], left_out))
    open(dst, 'wb').write(data)


if sys.argv[1:2] == ['drop-sop']:
    drop_sop_file(sys.argv[2], sys.argv[3])
    sys.exit(0)

WORK = tempfile.mkdtemp()

# One tile, one resolution, one 64 x 64 code-block per component: a packet
# each, of one code-block.
pterm = compress(source('pterm.ppm', 64, 48, 5), '-n 1 -M 16 -SOP', 'pterm.j2k')
open('pterm-long.j2k', 'wb').write(pterm_cut(pterm, 6, lambda n: n))
open('pterm-short.j2k', 'wb').write(pterm_cut(pterm, 6, lambda n: n * 3 // 5))

# Four tiles in tile-parts by resolution, three layers, SOP and EPH markers:
# 27 packets a tile; every fourth from the second has no marker, nor have
# the last two.
sop_source = source('sop.ppm', 64, 48, 7)
sop_options = '-n 3 -t 32,32 -TP R -r 20,5,1 -SOP -EPH'
left_out = lambda number: number % 4 == 1 or number >= 25
for kind in ('j2k', 'jp2'):
    compress(sop_source, sop_options, 'sop.' + kind)
    drop_sop_file(os.path.join(WORK, 'sop.' + kind), 'sop-left-out.' + kind, left_out)
shutil.rmtree(WORK)
