// Damaged files against each format's reference tool. Valid files written
// by real tools (ImageMagick, Pillow, netpbm, icoutils, libtiff's tiffcp,
// cjpeg, OpenJPEG) are cut (in the header, in the palette, mid-pixels, near
// the end, before the last byte) and corrupted (flipped bytes; for TIFF a
// bad version, missing strip offsets, strips longer than the file). Each
// variant is judged by the format's own tool (djpeg, tiffcp, pngcheck,
// Pillow, ImageMagick's identify -regard-warnings): wherever it reports lost
// data, our load must set the abort flag; every intact file must load
// without it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "imaging/codecs/register_formats.h"
#include "imaging/container/bitmap.h"
#include "imaging/io/image_io.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"

namespace {

// Writes the sources, their variants and one line per variant: variant,
// format, source, path, 1 when the tool reports lost data, the tool's words.
const char* const kVariantsScript = R"PY(
import os, sys, struct, subprocess
from PIL import Image

folder = sys.argv[1]
os.chdir(folder)
W, H = 45, 31

def run(command):
    subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

# The base pictures: few colours (palettes hold them exactly), grey, bilevel.
rgb = bytearray()
for y in range(H):
    for x in range(W):
        k = (x // 3 + y * 5) % 12
        rgb += bytes([(k * 97) % 256, 255 - k * 17, k * 20])
open('base.ppm', 'wb').write(b'P6\n%d %d\n255\n' % (W, H) + bytes(rgb))
run('ppmtopgm base.ppm > base.pgm && pgmtopbm -threshold base.pgm > base.pbm')
base = Image.open('base.ppm')
base.save('base.png')

# name, format, command that writes name from the base pictures.
sources = [
    ('bmp24.bmp', 'bmp', 'convert base.ppm BMP3:bmp24.bmp'),
    ('bmp8.bmp', 'bmp', 'convert base.ppm -type Palette BMP3:bmp8.bmp'),
    ('bmp8rle.bmp', 'bmp', 'convert base.ppm -type Palette -compress RLE BMP3:bmp8rle.bmp'),
    ('bmp4.bmp', 'bmp', 'ppmtobmp base.ppm > bmp4.bmp'),
    ('bmp1.bmp', 'bmp', 'ppmtobmp base.pbm > bmp1.bmp'),
    ('bmp32.bmp', 'bmp', 'python:bmp32'),
    ('gif.gif', 'gif', 'ppmtogif base.ppm > gif.gif'),
    ('gifi.gif', 'gif', 'convert base.ppm -interlace GIF gifi.gif'),
    ('gifpil.gif', 'gif', 'python:gif'),
    ('ico.ico', 'ico', 'icotool -c -o ico.ico base.png'),
    ('ico8.ico', 'ico', 'convert base.ppm -type Palette -define icon:auto-resize=32 ico8.ico'),
    ('icopng.ico', 'ico', 'python:ico'),
    ('pcx4.pcx', 'pcx', 'ppmtopcx base.ppm > pcx4.pcx'),
    ('pcx8.pcx', 'pcx', 'ppmtopcx -8bit base.ppm > pcx8.pcx'),
    ('pcx24.pcx', 'pcx', 'ppmtopcx -24bit base.ppm > pcx24.pcx'),
    ('pcx1.pcx', 'pcx', 'convert base.pbm pcx1.pcx'),
    ('pcxpil.pcx', 'pcx', 'python:pcx'),
    ('p6.ppm', 'pnm', 'pamtopnm < base.ppm > p6.ppm'),
    ('p5.pgm', 'pnm', 'pamtopnm < base.pgm > p5.pgm'),
    ('p4.pbm', 'pnm', 'pamtopnm < base.pbm > p4.pbm'),
    ('p3.ppm', 'pnm', 'pnmtoplainpnm base.ppm > p3.ppm'),
    ('p2.pgm', 'pnm', 'pnmtoplainpnm base.pgm > p2.pgm'),
    ('p1.pbm', 'pnm', 'pnmtoplainpnm base.pbm > p1.pbm'),
    ('tif.tif', 'tiff', 'convert base.ppm -compress none tif0.tif && tiffcp -c none -r 4 tif0.tif tif.tif'),
    ('tiflzw.tif', 'tiff', 'tiffcp -c lzw -r 8 tif0.tif tiflzw.tif'),
    ('tifpack.tif', 'tiff', 'tiffcp -c packbits -r 8 tif0.tif tifpack.tif'),
    ('tifzip.tif', 'tiff', 'tiffcp -c zip tif0.tif tifzip.tif'),
    ('tiftile.tif', 'tiff', 'tiffcp -c lzw -t -w 16 -l 16 tif0.tif tiftile.tif'),
    ('tifg3.tif', 'tiff', 'convert base.pbm -compress none bw0.tif && tiffcp -c g3 bw0.tif tifg3.tif'),
    ('tifg32d.tif', 'tiff', 'tiffcp -c g3:2d bw0.tif tifg32d.tif'),
    ('tifg4.tif', 'tiff', 'tiffcp -c g4 bw0.tif tifg4.tif'),
    ('tga.tga', 'tga', 'convert base.ppm -compress none tga.tga'),
    ('tgarle.tga', 'tga', 'convert base.ppm -compress RLE tgarle.tga'),
    ('tgapal.tga', 'tga', 'ppmtotga -cmap base.ppm > tgapal.tga'),
    ('tgapil.tga', 'tga', 'python:tga'),
    ('png.png', 'png', 'pnmtopng base.ppm > png.png'),
    ('pngi.png', 'png', 'pnmtopng -interlace base.ppm > pngi.png'),
    ('pngpal.png', 'png', 'python:png'),
    ('jpg.jpg', 'jpeg', 'cjpeg base.ppm > jpg.jpg'),
    ('jpgp.jpg', 'jpeg', 'cjpeg -progressive base.ppm > jpgp.jpg'),
    ('j2k.jp2', 'jp2', 'opj_compress -n 3 -i base.ppm -o j2k.jp2'),
    ('dcx.dcx', 'dcx', 'convert base.ppm dcx.dcx'),
    ('wbmp.wbmp', 'wbmp', 'pbmtowbmp base.pbm > wbmp.wbmp'),
]

def python_source(kind, name):
    if kind == 'bmp32':
        base.convert('RGBA').save(name)
    elif kind == 'gif':
        base.convert('P', palette=Image.ADAPTIVE, colors=16).save(name)
    elif kind == 'ico':
        base.resize((32, 32)).save(name, sizes=[(32, 32)])
    elif kind == 'pcx':
        base.convert('P', palette=Image.ADAPTIVE, colors=12).save(name)
    elif kind == 'tga':
        base.save(name, compression='tga_rle')
    elif kind == 'png':
        base.convert('P', palette=Image.ADAPTIVE, colors=12).save(name)

# Where the palette (or the header's end) of a layout lies, for a cut in it.
def palette_cut(name, data):
    if name.startswith('bmp') and data[14 + 14] <= 8:
        return 14 + 40 + 10
    if name.endswith('.gif') and data[10] & 0x80:
        return 13 + 10
    if name in ('pcx8.pcx', 'pcxpil.pcx'):
        return len(data) - 400
    if name.startswith('tgapal'):
        return 18 + 10
    if name == 'ico8.ico':
        return 6 + 16 + 40 + 10
    if name == 'pngpal.png':
        return data.find(b'PLTE') + 10
    return 0

def variants(name, fmt, data):
    out = [('intact', data)]
    cuts = {'header': min(12, len(data) // 4), 'mid-pixels': len(data) * 6 // 10,
            'near-end': len(data) * 9 // 10, 'last-byte': len(data) - 1}
    p = palette_cut(name, data)
    if p > 0:
        cuts['mid-palette'] = p
    for label, at in cuts.items():
        out.append(('cut-' + label, data[:at]))
    for label, at in (('flip-40', 4), ('flip-70', 7)):
        start = len(data) * at // 10
        bad = bytearray(data)
        for i in range(start, min(start + 24, len(bad))):
            bad[i] ^= 0xA5
        out.append((label, bytes(bad)))
    if fmt == 'tiff':
        bad = bytearray(data)
        bad[2:4] = b'\x2b\x00' if data[:2] == b'II' else b'\x00\x2b'
        out.append(('bad-version', bytes(bad)))
        little = data[:2] == b'II'
        order = '<' if little else '>'
        ifd = struct.unpack(order + 'I', data[4:8])[0]
        count = struct.unpack(order + 'H', data[ifd:ifd + 2])[0]
        for i in range(count):
            at = ifd + 2 + 12 * i
            tag = struct.unpack(order + 'H', data[at:at + 2])[0]
            if tag in (273, 324):
                bad = bytearray(data)
                bad[at:at + 2] = struct.pack(order + 'H', 65000)
                out.append(('no-offsets', bytes(bad)))
            if tag in (279, 325):
                # The byte counts double: the strips claim more than the file holds.
                typ, n = struct.unpack(order + 'HI', data[at + 2:at + 8])
                size = 4 if typ == 4 else 2
                if n * size <= 4:
                    where = at + 8
                else:
                    where = struct.unpack(order + 'I', data[at + 8:at + 12])[0]
                bad = bytearray(data)
                code = order + ('I' if size == 4 else 'H')
                for k in range(n):
                    v = struct.unpack(code, data[where + k * size:where + (k + 1) * size])[0]
                    bad[where + k * size:where + (k + 1) * size] = struct.pack(code, min(v * 2 + 64, (1 << (8 * size)) - 1))
                trimmed = bytes(bad)
                out.append(('long-strips', trimmed))
    return out

def judge(fmt, path):
    """Whether the format's reference tool reports lost data, and its words."""
    if fmt == 'jpeg':
        r = subprocess.run(['djpeg', path], capture_output=True)
        words = r.stderr.decode(errors='replace').strip()
        lost = r.returncode != 0 or words != ''
        # An end met where only the EOI marker is missing: djpeg warns (exit 2)
        # "Premature end", yet every pixel is there. Its own pixels decide.
        if lost and r.returncode in (0, 2) and words == 'Premature end of JPEG file':
            whole = subprocess.run(['djpeg', source_of[path]], capture_output=True).stdout
            lost = r.stdout != whole
        return lost, 'djpeg: ' + words[:80]
    if fmt == 'tiff':
        r = subprocess.run(['tiffcp', '-c', 'none', path, 'judge-out.tif'], capture_output=True, text=True)
        words = [l for l in r.stderr.splitlines() if 'unknown field' not in l.lower() and 'unknown tag' not in l.lower()]
        return r.returncode != 0 or words != [], 'tiffcp: ' + ' | '.join(words)[:80]
    if fmt == 'png':
        r = subprocess.run(['pngcheck', '-q', path], capture_output=True, text=True)
        return r.returncode != 0, 'pngcheck: ' + (r.stdout + r.stderr).strip()[:80]
    if fmt == 'wbmp':
        r = subprocess.run(['identify', '-regard-warnings', path], capture_output=True, text=True)
        return r.returncode != 0, 'identify: ' + r.stderr.strip()[:80]
    try:
        with Image.open(path) as im:
            im.load()
        return False, 'Pillow: ok'
    except Exception as e:
        return True, 'Pillow: ' + str(e)[:80]

source_of = {}
for name, fmt, command in sources:
    try:
        if command.startswith('python:'):
            python_source(command[7:], name)
        else:
            run(command)
    except Exception as e:
        print('\t'.join(['missing', fmt, name, '', '0', str(e)[:80]]))
        continue
    data = open(name, 'rb').read()
    stem, ext = os.path.splitext(name)
    for label, bytes_ in variants(name, fmt, data):
        path = os.path.join(folder, 'v-%s-%s%s' % (stem, label, ext))
        open(path, 'wb').write(bytes_)
        source_of[path] = name
        lost, words = judge(fmt, path)
        print('\t'.join([label, fmt, name, path, '1' if lost else '0', words.replace('\t', ' ').replace('\n', ' ')]))
)PY";

// One line of the script's output. The script prints lost ahead of words, while here words sits
// with the other strings and lost comes last, so a braced initialiser must swap the two.
struct TVariant {
  std::string variant, format, source, path, words;
  // Set from the reference tool's verdict on the damaged file, not from ours. For an intact file
  // it has to stay false, or the tool is no judge of the variants made from it.
  bool lost = false;
};

// Runs the script with folder as its argument and turns its output into records. An ordinary
// source gives seven lines: intact, four cuts and two flips. A source with a palette cut gives
// eight, and a TIFF can give ten through its bad version, renamed offsets tag and doubled byte
// counts. The records hold paths only, so the folder has to exist for as long as the files are to
// be loaded.
std::vector<TVariant> MakeVariants(const std::string& folder) {
  std::vector<TVariant> out;
  for (const std::string& line : lumora_test::SplitLines(lumora_test::RunPython(kVariantsScript, {}, {folder}))) {
    std::vector<std::string> f;
    size_t from = 0;
    // Splits at each tab and keeps empty fields, because the meaning of a field is its position. A
    // line "missing", "bmp", "bmp24.bmp", "", "0", "text" has two tabs in a row after the source
    // name. They yield an empty f[3], so the flag is still found at f[4].
    for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
      f.push_back(line.substr(from, tab - from));
    // The last field has no tab after it, so the loop leaves it over. For a judged variant these
    // are the tool's words, in which the script has replaced tabs and line breaks by blanks to
    // keep one record on one line.
    f.push_back(line.substr(from));
    // A line without all six fields is not a record: an empty line, for instance, splits into one
    // empty field. Skipping it also keeps the indices up to f[5] below in range.
    if (f.size() < 6) continue;
    // The order follows the struct and not the printed line, hence f[5] before f[4]. Only the
    // exact text "1" counts as lost data.
    out.push_back(TVariant{f[0], f[1], f[2], f[3], f[5], f[4] == "1"});
  }
  return out;
}

// Our verdict: loaded whole, or refused (abort flag, nothing loaded, or an
// exception out of the load).
bool LoadsWhole(const std::string& path, std::string& detail) {
  // A new object for each file, so that neither an abort flag nor a picture left by one variant
  // can decide the verdict on the next.
  img::TImageIO io;
  try {
    // An exception derived from std::exception counts as a refusal, which is a proper answer to a
    // damaged file. Anything else that is thrown leaves this function and is not turned into a
    // verdict.
    io.LoadFromFile(path);
  } catch (const std::exception& e) {
    detail = e.what();
    return false;
  }
  // Filled in before the verdict, so a failed expectation can show the flag and the size whichever
  // way the load went. An intact file made from the 45 by 31 base picture would read "abort 0,
  // 45x31".
  detail = "abort " + std::to_string(int(io.AbortFlag)) + ", " + std::to_string(io.Image()->Width()) + "x" +
           std::to_string(io.Image()->Height());
  // Both conditions are needed: a clear flag with an empty picture is still a refusal, and so is a
  // picture with pixels whose flag is set. The pixels themselves are not compared, so true says
  // that the load claims success, not that the colours are right.
  return io.AbortFlag == 0 && !io.Image()->IsEmpty();
}

// Each variant goes one of three ways. An intact file must satisfy both the tool and our load, and
// a file the tool finds damaged must be refused by ours. A damaged variant the tool accepts is
// loaded but carries no expectation, since changed bytes need not mean lost data.
TEST(DamagedFiles, EveryLossTheReferenceToolReportsSetsTheAbortFlag) {
  img::RegisterBuiltInFormats();
  // The script writes its files here and the loop below reads them one by one, so the folder is
  // declared ahead of the variants and stays in scope to the end of the test.
  lumora_test::TempDir folder("lumora_damaged");
  const std::vector<TVariant> variants = MakeVariants(folder.Path());
  // Stops at once when the script gave no usable line. Otherwise the loop would run zero times and
  // the counts at the end would report 24 failures, two for each of the twelve formats, instead of
  // the one cause.
  ASSERT_FALSE(variants.empty());
  // Both maps count through operator[], which starts a new format at 0. At the end they show that
  // the loop had something to check for each format.
  std::map<std::string, int> sourcesPerFormat, lostPerFormat;
  for (const TVariant& v : variants) {
    // Names the source, the variant and the tool's words in every failure below, as one test body
    // covers all the files.
    SCOPED_TRACE(v.source + " " + v.variant + " (" + v.words + ")");
    // The script prints such a line when the command for a source fails, with an empty path and
    // the error text as words. The check is fatal and comes before the load because there is no
    // file to open. A machine lacking one of the tools therefore fails the test and does not skip
    // it.
    ASSERT_NE(v.variant, "missing") << "a tool could not write the source";
    std::string detail;
    // Loads even those variants that get no expectation below, so a crash on one of them would
    // still show up here.
    const bool whole = LoadsWhole(v.path, detail);
    if (v.variant == "intact") {
      ++sourcesPerFormat[v.format];
      // Tests the judge before relying on it: a tool that complains about the undamaged file would
      // also complain about its variants, and its reports of loss would prove nothing about the
      // damage.
      EXPECT_FALSE(v.lost) << "the reference tool refuses the intact file";
      EXPECT_TRUE(whole) << "intact file refused: " << detail;
    } else if (v.lost) {
      // Counted from the tool's verdict before ours is looked at, so the total does not depend on
      // whether our load passes.
      ++lostPerFormat[v.format];
      // The comparison runs in one direction only. A load stricter than the tool, refusing a
      // damaged file the tool accepts, is not a failure here.
      EXPECT_FALSE(whole) << "the tool reports lost data, our load took the file as sound: " << detail;
    }
  }
  // Every reader format took part, each with damage its tool saw.
  for (const char* format : {"bmp", "gif", "ico", "pcx", "pnm", "tiff", "tga", "png", "jpeg", "jp2", "dcx", "wbmp"}) {
    // A format that never appeared reads as 0 and fails by name. With the present list of sources,
    // bmp should reach 6 and tiff 8.
    EXPECT_GT(sourcesPerFormat[format], 0) << format;
    // With no variant the tool calls lost, the refusal check would never have run for this format
    // and the test would pass without proving anything about it. The check is not fatal, so one
    // run names all such formats.
    EXPECT_GT(lostPerFormat[format], 0) << format;
  }
}

}  // namespace
